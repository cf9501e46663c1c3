// Members of the main window whose work belongs to the layout, the tray and the tree's display and selection.
// Until that work lands they do the least the start-up and the shutdown rely on: the computer's name and the
// product version, a tray record naming the window, the library's own message handling, and no hints,
// selection work or custom order.
#include "link/host_info.h"
#include "link/reg_function.h"
#include "shell/main_form.h"
#include "shell/win_main.h"
#include "win/single_instance.h"

void TMainFm::ApplyMainFormLayout() {
    GetComputerNameText(ComputerName);
    if (ProductVersion.empty()) {
        RegReadString(win::HKEY_LOCAL_MACHINE, kRegProgramKey, "Product Version", ProductVersion);
    }
}

void TMainFm::InitTrayIcon() {
    TrayData = vcl::NOTIFYICONDATA{};
    TrayData.cbSize = vcl::NOTIFYICONDATA_SIZE;
    TrayData.hWnd = Handle();
    TrayData.uFlags = vcl::NIF_ICON | vcl::NIF_TIP;
    TrayData.hIcon = NormalIcon.Handle();
    vcl::SetTip(TrayData, vcl::Application != nullptr ? vcl::Application->Title() : std::string());
}

void TMainFm::WndProc(vcl::TMessage& Message) {
    vcl::TForm::WndProc(Message);
}

void TMainFm::Dispatch(vcl::TMessage& Message) {
    // A second start of the program asks the running copy to show itself; the tray's own use of the same
    // message comes with the tray.
    if (Message.Msg == win::kActivationMessage && Message.LParam == win::kActivationLParam) {
        Show();
        return;
    }
    vcl::TForm::Dispatch(Message);
}

void TMainFm::ShowTreeHint(std::string&, bool&, vcl::THintInfo&) {}

void TMainFm::Action_UDSClickExecute(vcl::TObject*) {}

void TMainFm::UDSTreeViewCompare(vcl::TObject*, vcl::TTreeNode*, vcl::TTreeNode*, int, int& Compare) {
    Compare = 0;
}

void TMainFm::UDSTreeViewDeletion(vcl::TObject*, vcl::TTreeNode*) {}
