// The two windows of a request between computers: the asker's wait window and the holder's answer window.
#include <initializer_list>
#include <string>
#include <utility>

#include "core/lang_strings.h"
#include "link/uds_function.h"
#include "protocol/bus.h"
#include "runtime/trace.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"

namespace {

std::string Lang(int number) {
    return LangStrings[number];
}

// The places of the windows' controls, as their form resources lay them out: a title over the three captions
// with their values, the buttons centred at the bottom.
struct Place {
    int left, top, width, height;
};
constexpr Place kTitle{16, 12, 408, 20};
// Each caption row lies 24 pixels below the last, at tops 44, 68 and 92. The third value is 36
// high, so it ends at 128, which is above the note that the answer window places at top 136.
constexpr Place kCaptionRows[] = {{0, 44, 92, 18}, {0, 68, 92, 18}, {0, 92, 92, 18}};
constexpr int kValueHeights[] = {18, 18, 36};  // a device's text may take two lines

void PlaceAt(vcl::TControl& control, Place p) {
    control.SetBounds(p.left, p.top, p.width, p.height);
}

// Each caption at `captionLeft`, its value after it up to the window's right margin.
void PlaceRows(std::initializer_list<std::pair<vcl::TLabel*, vcl::TLabel*>> rows, int captionLeft) {
    // The index i reads both kCaptionRows and kValueHeights, so no more than three rows may be
    // passed. For example, with captionLeft 80 the caption spans 80 to 172, and the value starts
    // at 80+92+4 = 176 and is 424-176 = 248 wide. Every value therefore ends at 424, 16 pixels
    // inside the 440-wide frame. With captionLeft 24 the value starts at 120 and is 304 wide.
    int i = 0;
    for (const auto& [caption, value] : rows) {
        const Place row = kCaptionRows[i];
        caption->SetBounds(captionLeft, row.top, row.width, row.height);
        const int valueLeft = captionLeft + row.width + 4;
        value->SetBounds(valueLeft, row.top, 424 - valueLeft, kValueHeights[i]);
        ++i;
    }
}

// Both windows are 440 wide with a fixed dialog border. Only the height differs: 190 for the wait
// window and 226 for the answer window.
void DialogFrame(vcl::TForm& form, int height) {
    form.BorderStyle = vcl::TFormBorderStyle::bsDialog;
    form.Position = vcl::TPosition::poMainFormCenter;
    form.SetBounds(0, 0, 440, height);
}

// Turns down the request of a RequestList item through the bus of its server.
void RejectItem(const vcl::TListItem& item) {
    // The item must have at least five sub-items: index 0 holds the asker, 3 the server's address
    // and 4 the device number. Without a main window there is no bus handle to look up, so nothing
    // is sent.
    const std::string requester = item.SubItems[0];
    const std::string serverIP = item.SubItems[3];
    const std::string devNo = item.SubItems[4];
    if (MainFm == nullptr) {
        return;
    }
    RequestDevice(MainFm->BusHandleOfServer(serverIP), devNo, protocol::REQUEST_REJECT, requester);
}

// Japanese texts need their character set and a larger size.
bool Japanese() {
    return CurrentLanguage.Get() == "Japanese";
}

// Buttons pass withCharset false, so only their size changes and their character set stays as it
// was.
void JapaneseFont(vcl::TControl& control, bool withCharset) {
    if (withCharset) {
        control.Font.Charset = 128;
    }
    control.Font.Size = 10;
}

}  // namespace

// Label_Wait and Label_GotReply are hidden and never placed. They only hold caption texts, which
// SetRequestState copies into the window's title. The Cancel and Close buttons both just close the
// window, so FormClose does the work either way.
TRequestDlg::TRequestDlg(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "RequestDlg", "TRequestDlg") {
    FormStyle = vcl::TFormStyle::fsStayOnTop;
    Label_Title = vcl::NewControl<vcl::TLabel>(*this, this, "Label_Title");
    Label_Wait = vcl::NewControl<vcl::TLabel>(*this, this, "Label_Wait");
    Label_Wait->SetVisible(false);
    Label_RemoteUserName = vcl::NewControl<vcl::TLabel>(*this, this, "Label_RemoteUserName");
    Label_RemoteUser = vcl::NewControl<vcl::TLabel>(*this, this, "Label_RemoteUser");
    Label_ServerName = vcl::NewControl<vcl::TLabel>(*this, this, "Label_ServerName");
    Label_Server = vcl::NewControl<vcl::TLabel>(*this, this, "Label_Server");
    Label_DeviceName = vcl::NewControl<vcl::TLabel>(*this, this, "Label_DeviceName");
    Label_Device = vcl::NewControl<vcl::TLabel>(*this, this, "Label_Device");
    Label_GotReply = vcl::NewControl<vcl::TLabel>(*this, this, "Label_GotReply");
    Label_GotReply->SetVisible(false);
    Btn_Cancel = vcl::NewControl<vcl::TButton>(*this, this, "Btn_Cancel");
    Btn_Close = vcl::NewControl<vcl::TButton>(*this, this, "Btn_Close");
    Image_Success = vcl::NewControl<vcl::TImage>(*this, this, "Image_Success");
    Image_Reject = vcl::NewControl<vcl::TImage>(*this, this, "Image_Reject");
    Animate_Wait = vcl::NewControl<vcl::TAnimate>(*this, this, "Animate_Wait");
    Animate_Wait->ResName = "RequestToUseAVI";
    Animate_Wait->StopFrame = 9;
    Btn_Cancel->OnClick = [this](vcl::TObject*) { CancelBtnClick(); };
    Btn_Close->OnClick = [this](vcl::TObject*) { CancelBtnClick(); };
    OnClose = [this](vcl::TObject*, vcl::TCloseAction& Action) { FormClose(Action); };

    DialogFrame(*this, 190);
    PlaceAt(*Label_Title, kTitle);
    // The waiting animation, and in its place the picture of the answer.
    for (vcl::TControl* picture :
         std::initializer_list<vcl::TControl*>{Animate_Wait, Image_Success, Image_Reject}) {
        // The three pictures share one square. SetRequestState shows the animation while waiting,
        // or else the one picture that fits the answer.
        picture->SetBounds(16, 44, 48, 48);
    }
    PlaceRows({{Label_RemoteUserName, Label_RemoteUser},
               {Label_ServerName, Label_Server},
               {Label_DeviceName, Label_Device}},
              80);
    // Cancel and Close share one place. SetRequestState makes exactly one of them visible.
    PlaceAt(*Btn_Cancel, {180, 146, 80, 25});
    PlaceAt(*Btn_Close, {180, 146, 80, 25});
}

void TRequestDlg::SetRequestInfo(const std::string& remoteUser, const std::string& serverText,
                                 const std::string& deviceText) {
    Label_RemoteUser->SetCaption(remoteUser);
    Label_Server->SetCaption(serverText);
    Label_Device->SetCaption(deviceText);
}

// State 1 means connected and 2 means rejected. Every other value is shown as waiting. rejected_
// is written only for 1 and 2, so a waiting state keeps the earlier value. The texts are set again
// on each call, so they follow the language that is current at that moment.
void TRequestDlg::SetRequestState(int state) {
    state_ = state;
    Label_Wait->SetCaption(Lang(LangNo("Please wait for the reply...")));
    Label_RemoteUserName->SetCaption(Lang(LangNo("Remote User :")));
    Label_ServerName->SetCaption(Lang(LangNo("Server :")));
    Label_DeviceName->SetCaption(Lang(LangNo("Device :")));
    Label_GotReply->SetCaption(Lang(LangNo("Got the reply !")));
    Btn_Cancel->SetCaption(Lang(LangNo("Cancel")));
    Btn_Close->SetCaption(Lang(LangNo("Close")));
    if (Japanese()) {
        for (vcl::TLabel* label : {Label_Title, Label_RemoteUserName, Label_ServerName, Label_DeviceName}) {
            JapaneseFont(*label, true);
        }
        JapaneseFont(*Btn_Cancel, false);
        JapaneseFont(*Btn_Close, false);
        // Japanese text needs taller rows. The title and the three value labels grow to 25 pixels,
        // while the caption labels keep their height.
        for (vcl::TLabel* label : {Label_Title, Label_RemoteUser, Label_Server, Label_Device}) {
            label->SetHeight(25);
        }
    }
    switch (state) {
        case 1:
            Label_Title->SetCaption(Lang(LangNo("!!! Connected device successfully !!!")));
            rejected_ = false;
            break;
        case 2:
            Label_Title->SetCaption(Lang(LangNo("!!! The remote pc rejected the request !!!")));
            rejected_ = true;
            break;
        default:
            Label_Title->SetCaption(Lang(LangNo("!!! Request to connect device !!!")));
            break;
    }
    // For example, with state 2, waiting is false. The title then takes the "Got the reply" text,
    // Close replaces Cancel, the animation stops and is hidden, and only Image_Reject shows.
    const bool waiting = state != 1 && state != 2;
    SetCaption(waiting ? Label_Wait->Caption() : Label_GotReply->Caption());
    Btn_Cancel->SetVisible(waiting);
    Btn_Close->SetVisible(!waiting);
    Animate_Wait->SetVisible(waiting);
    Animate_Wait->Active = waiting;
    Image_Success->SetVisible(state == 1);
    Image_Reject->SetVisible(state == 2);
}

void TRequestDlg::CancelBtnClick() {
    Close();
}

// This runs on every close, whether by a button or the title bar. The request timer is stopped
// first. Only while state_ is still 0 is the server told over its bus that the request is
// cancelled, with an empty requester. SBtn_Request is enabled again only after a rejection. After
// a success it keeps its state.
void TRequestDlg::FormClose(vcl::TCloseAction&) {
    if (MainFm == nullptr) {
        return;
    }
    MainFm->Timer_Request->SetEnabled(false);
    if (state_ == 0) {
        RequestDevice(MainFm->BusHandleOfServer(MainFm->RequestServerIP), MainFm->RequestDevNo,
                      protocol::REQUEST_CANCEL, "");
    }
    if (rejected_) {
        MainFm->SBtn_Request->SetEnabled(true);
    }
}

TRequestRecvDlg::TRequestRecvDlg(vcl::TComponent* AOwner)
    : TPortavoWindow(AOwner, "RequestRecvDlg", "TRequestRecvDlg") {
    FormStyle = vcl::TFormStyle::fsStayOnTop;
    Label_Title = vcl::NewControl<vcl::TLabel>(*this, this, "Label_Title");
    Label_Note = vcl::NewControl<vcl::TLabel>(*this, this, "Label_Note");
    Label_RemoteUserName = vcl::NewControl<vcl::TLabel>(*this, this, "Label_RemoteUserName");
    Label_RemoteUser = vcl::NewControl<vcl::TLabel>(*this, this, "Label_RemoteUser");
    Label_ServerName = vcl::NewControl<vcl::TLabel>(*this, this, "Label_ServerName");
    Label_Server = vcl::NewControl<vcl::TLabel>(*this, this, "Label_Server");
    Label_DeviceName = vcl::NewControl<vcl::TLabel>(*this, this, "Label_DeviceName");
    Label_Device = vcl::NewControl<vcl::TLabel>(*this, this, "Label_Device");
    Btn_Accept = vcl::NewControl<vcl::TButton>(*this, this, "Btn_Accept");
    Btn_Reject = vcl::NewControl<vcl::TButton>(*this, this, "Btn_Reject");
    Btn_Accept->OnClick = [this](vcl::TObject*) { AcceptBtnClick(); };
    Btn_Reject->OnClick = [this](vcl::TObject*) { RejectBtnClick(); };
    OnClose = [this](vcl::TObject*, vcl::TCloseAction& Action) { FormClose(Action); };
    OnShow = [this](vcl::TObject*) { FormShow(); };

    // The height leaves the note at 136 to 170 and the buttons at 182 to 207.
    DialogFrame(*this, 226);
    PlaceAt(*Label_Title, kTitle);
    PlaceRows({{Label_RemoteUserName, Label_RemoteUser},
               {Label_ServerName, Label_Server},
               {Label_DeviceName, Label_Device}},
              24);
    PlaceAt(*Label_Note, {16, 136, 408, 34});
    // The two buttons span 128 to 208 and 232 to 312, so they are centred on 220, the middle of
    // the 440-wide window.
    PlaceAt(*Btn_Accept, {128, 182, 80, 25});
    PlaceAt(*Btn_Reject, {232, 182, 80, 25});
}

// The texts are set each time the window is shown, so they follow the language that is current
// then.
void TRequestRecvDlg::FormShow() {
    SetCaption(Lang(LangNo("Please reply to the request !")));
    Label_Title->SetCaption(Lang(LangNo("!!! Remote User request to connect device !!!")));
    Label_RemoteUserName->SetCaption(Lang(LangNo("Remote User :")));
    Label_ServerName->SetCaption(Lang(LangNo("Server :")));
    Label_DeviceName->SetCaption(Lang(LangNo("Device :")));
    Label_Note->SetCaption(Lang(LangNo("Note: Click \"Accept\" will disconnect the device right now.")));
    Btn_Accept->SetCaption(Lang(LangNo("Accept")));
    Btn_Reject->SetCaption(Lang(LangNo("Reject")));
    if (Japanese()) {
        for (vcl::TLabel* label :
             {Label_Title, Label_RemoteUserName, Label_ServerName, Label_DeviceName, Label_Note}) {
            JapaneseFont(*label, true);
        }
        JapaneseFont(*Btn_Accept, false);
        JapaneseFont(*Btn_Reject, false);
        Label_Title->SetHeight(25);
        Label_Note->SetHeight(25);
    }
}

void TRequestRecvDlg::SetRequestInfo(const std::string& remoteUser, const std::string& serverText,
                                     const std::string& deviceText) {
    Label_RemoteUser->SetCaption(remoteUser);
    Label_Server->SetCaption(serverText);
    Label_Device->SetCaption(deviceText);
}

// The main window's RequestList holds the pending requests. For example, with three items, items 0
// and 1 are rejected and deleted in turn, and item 2 is left. That last item is then removed by
// Clear without a reject being sent.
void TRequestRecvDlg::AcceptBtnClick() {
    if (MainFm == nullptr) {
        return;
    }
    vcl::TListView& list = *MainFm->RequestList;
    // Every request but the one shown (the last, the oldest) is turned down.
    while (list.Count() > 1) {
        RejectItem(*list.Item(0));
        list.Delete(0);
    }
    // BusHandle and DeviceNumber are this window's own members. A failed release is only reported
    // in a message box: the list is still cleared and the window still closes.
    UnlockDevice(BusHandle, DeviceNumber, 2, 0);
    if (!ReleaseDevice(BusHandle, DeviceNumber)) {
        vcl::Application->MessageBox(Lang(LangNo("Device disconnect failed !")), AppTitle.Get(), vcl::MB_OK);
    }
    list.Clear();
    // The flag tells FormClose that the list has already been answered. FormClose resets it, so
    // the next close by the title bar rejects again.
    ClosedByButton = true;
    Close();
}

void TRequestRecvDlg::RejectBtnClick() {
    if (MainFm != nullptr) {
        vcl::TListView& list = *MainFm->RequestList;
        // Deleting index 0 each time turns down the requests in list order until none are left.
        while (list.Count() > 0) {
            RejectItem(*list.Item(0));
            list.Delete(0);
        }
    }
    ClosedByButton = true;
    Close();
}

// Only a close that comes from neither button reaches the loop below.
void TRequestRecvDlg::FormClose(vcl::TCloseAction&) {
    if (ClosedByButton) {
        ClosedByButton = false;
        return;
    }
    // Closed by its title bar: every pending request is turned down.
    if (MainFm != nullptr) {
        vcl::TListView& list = *MainFm->RequestList;
        while (list.Count() > 0) {
            RejectItem(*list.Item(0));
            list.Delete(0);
        }
    }
}
