// The main window in the tray: its close box hides it and puts the program's icon into the tray, from where
// a double click, the menu's "Open Portavo" or a second start of the program brings it back. The icon is in
// the tray only while the window is hidden. A desktop without a tray has nowhere to hide the window into:
// there the close box ends the program as Exit does, and a "-mini" start leaves the window open.
#include "runtime/trace.h"
#include "shell/main_form.h"
#include "vcl/tray.h"
#include "win/single_instance.h"

namespace {

constexpr vcl::UINT kTrayMessage = vcl::WM_USER + 101;
constexpr vcl::UINT kTrayIconId = 1;

}  // namespace

void TMainFm::InitTrayIcon() {
    TrayData = vcl::NOTIFYICONDATA{};
    TrayData.cbSize = vcl::NOTIFYICONDATA_SIZE;
    TrayData.hWnd = Handle();
    TrayData.uID = kTrayIconId;
    TrayData.uFlags = vcl::NIF_MESSAGE | vcl::NIF_ICON | vcl::NIF_TIP;
    TrayData.uCallbackMessage = kTrayMessage;
    const bool appIcon = vcl::Application != nullptr && !vcl::Application->Icon.Empty();
    TrayData.hIcon = appIcon ? vcl::Application->Icon.Handle() : NormalIcon.Handle();
    vcl::SetTip(TrayData, Caption());
}

void TMainFm::HideToTray(bool hideApplicationWindow) {
    vcl::Shell_NotifyIcon(vcl::NIM_ADD, &TrayData);
    if (hideApplicationWindow && vcl::Application != nullptr) {
        vcl::ShowWindow(vcl::Application->Handle(), vcl::SW_HIDE);
    }
    Hide();
}

void TMainFm::ShowFromTray() {
    vcl::Shell_NotifyIcon(vcl::NIM_DELETE, &TrayData);
    if (vcl::Application != nullptr) {
        vcl::ShowWindow(vcl::Application->Handle(), vcl::SW_SHOWNORMAL);
    }
    Show();
}

void TMainFm::WndProc(vcl::TMessage& Message) {
    if (Message.Msg == vcl::WM_SYSCOMMAND) {
        if (Message.WParam == 0 && Message.LParam == 0) {
            HideToTray(false);
            return;
        }
        // The close box, the system menu's Close and Alt+F4; the low four bits of the command are the
        // system's own. On a desktop without a notification area a hidden window could not be brought back
        // (nor would the user see that the program still holds devices): the close box then ends the
        // program as Exit does.
        if ((Message.WParam & 0xFFF0) == vcl::SC_CLOSE) {
            if (!vcl::TrayAvailable()) {
                DebugLog("WndProc : no tray to hide into : the close box exits");
                FileExitClick(this);
                return;
            }
            HideToTray(true);
            return;
        }
    }
    if (Message.Msg == vcl::WM_QUERYENDSESSION) {
        bWMQUERYEND = 1;
    }
    vcl::TForm::WndProc(Message);
}

void TMainFm::Dispatch(vcl::TMessage& Message) {
    if (Message.Msg == kTrayMessage) {
        OnTrayMessage(Message);
    }
    vcl::TForm::Dispatch(Message);
}

void TMainFm::OnTrayMessage(vcl::TMessage& Message) {
    if (Message.LParam == win::kActivationLParam || Message.LParam == vcl::WM_LBUTTONDBLCLK) {
        ShowFromTray();
    } else if (Message.LParam == vcl::WM_RBUTTONUP) {
        const vcl::TPoint at = vcl::CursorPos();
        PopupMenu_->Popup(at.X, at.Y);
    }
}

void TMainFm::Timer_MiniWindowTimer(vcl::TObject*) {
    Timer_MiniWindow->SetEnabled(false);
    if (!vcl::TrayAvailable()) {
        // Nowhere to hide into: the window comes down to its place instead.
        SetTop(SavedTop);
        return;
    }
    SetTop(3001);
    HideToTray(false);
}

void TMainFm::OpenPvClick(vcl::TObject*) {
    ShowFromTray();
}

void TMainFm::PopupMenuPopup(vcl::TObject*) {
    vcl::SetForegroundWindow(Handle());
}
