// The two windows of a request between computers: the asker's wait window and the holder's answer window.
#include <string>

#include "link/uds_function.h"
#include "protocol/bus.h"
#include "runtime/trace.h"
#include "shell/forms.h"
#include "shell/lang_strings.h"
#include "shell/main_form.h"
#include "shell/win_main.h"

namespace {

std::string Lang(int number) {
    return LangStrings[number];
}

template <class T>
T* Child(vcl::TForm& form, const char* name) {
    T* control = form.Own<T>(name);
    control->SetParent(&form);
    return control;
}

// Turns down the request of a RequestList item through the bus of its server.
void RejectItem(const vcl::TListItem& item) {
    const std::string requester = item.SubItems[0];
    const std::string serverIP = item.SubItems[3];
    const std::string devNo = item.SubItems[4];
    if (MainFm == nullptr) {
        return;
    }
    RequestDevice(MainFm->BusHandleOfServer(serverIP), devNo, protocol::REQUEST_REJECT, requester);
}

}  // namespace

TRequestDlg::TRequestDlg(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "RequestDlg", "TRequestDlg") {
    Label_Title = Child<vcl::TLabel>(*this, "Label_Title");
    Label_Wait = Child<vcl::TLabel>(*this, "Label_Wait");
    Label_RemoteUserName = Child<vcl::TLabel>(*this, "Label_RemoteUserName");
    Label_RemoteUser = Child<vcl::TLabel>(*this, "Label_RemoteUser");
    Label_ServerName = Child<vcl::TLabel>(*this, "Label_ServerName");
    Label_Server = Child<vcl::TLabel>(*this, "Label_Server");
    Label_DeviceName = Child<vcl::TLabel>(*this, "Label_DeviceName");
    Label_Device = Child<vcl::TLabel>(*this, "Label_Device");
    Label_GotReply = Child<vcl::TLabel>(*this, "Label_GotReply");
    Btn_Cancel = Child<vcl::TButton>(*this, "Btn_Cancel");
    Btn_Close = Child<vcl::TButton>(*this, "Btn_Close");
    Btn_Cancel->OnClick = [this](vcl::TObject*) { Close(); };
    Btn_Close->OnClick = [this](vcl::TObject*) { Close(); };
    OnClose = [this](vcl::TObject*, vcl::TCloseAction& Action) { FormClose(Action); };
}

void TRequestDlg::SetRequestInfo(const std::string& remoteUser, const std::string& serverText,
                                 const std::string& deviceText) {
    Label_RemoteUser->SetCaption(remoteUser);
    Label_Server->SetCaption(serverText);
    Label_Device->SetCaption(deviceText);
}

void TRequestDlg::SetRequestState(int state) {
    state_ = state;
    if (state == 1) {
        rejectedSinceConnected_ = false;
    } else if (state == 2) {
        rejectedSinceConnected_ = true;
    }
    SetCaption(Lang(LangNo("Please wait for the reply...")));
    Label_RemoteUserName->SetCaption(Lang(LangNo("Remote User :")));
    Label_ServerName->SetCaption(Lang(LangNo("Server :")));
    Label_DeviceName->SetCaption(Lang(LangNo("Device :")));
    Label_GotReply->SetCaption(Lang(LangNo("Got the reply !")));
    Btn_Cancel->SetCaption(Lang(LangNo("Cancel")));
    Btn_Close->SetCaption(Lang(LangNo("Close")));
    switch (state) {
        case 1:
            Label_Title->SetCaption(Lang(LangNo("!!! Connected device successfully !!!")));
            break;
        case 2:
            Label_Title->SetCaption(Lang(LangNo("!!! The remote pc rejected the request !!!")));
            break;
        default:
            Label_Title->SetCaption(Lang(LangNo("!!! Request to connect device !!!")));
            break;
    }
    const bool waiting = state == 0;
    Label_Wait->SetCaption(Lang(LangNo("Please wait for the reply...")));
    Label_Wait->SetVisible(waiting);
    Btn_Cancel->SetVisible(waiting);
    Label_GotReply->SetVisible(!waiting);
    Btn_Close->SetVisible(!waiting);
}

void TRequestDlg::FormClose(vcl::TCloseAction&) {
    if (MainFm == nullptr) {
        return;
    }
    MainFm->Timer_Request->SetEnabled(false);
    if (state_ == 0) {
        RequestDevice(MainFm->BusHandleOfServer(MainFm->RequestServerIP), MainFm->RequestDevNo,
                      protocol::REQUEST_CANCEL, "");
    }
    if (rejectedSinceConnected_) {
        MainFm->SBtn_Request->SetEnabled(true);
    }
}

TRequestRecvDlg::TRequestRecvDlg(vcl::TComponent* AOwner)
    : TPortavoWindow(AOwner, "RequestRecvDlg", "TRequestRecvDlg") {
    Label_Title = Child<vcl::TLabel>(*this, "Label_Title");
    Label_Note = Child<vcl::TLabel>(*this, "Label_Note");
    Label_RemoteUser = Child<vcl::TLabel>(*this, "Label_RemoteUser");
    Label_Server = Child<vcl::TLabel>(*this, "Label_Server");
    Label_Device = Child<vcl::TLabel>(*this, "Label_Device");
    Btn_Accept = Child<vcl::TButton>(*this, "Btn_Accept");
    Btn_Reject = Child<vcl::TButton>(*this, "Btn_Reject");
    Btn_Accept->OnClick = [this](vcl::TObject*) { AcceptClick(); };
    Btn_Reject->OnClick = [this](vcl::TObject*) { RejectClick(); };
    OnClose = [this](vcl::TObject*, vcl::TCloseAction& Action) { FormClose(Action); };
    OnShow = [this](vcl::TObject*) {
        SetCaption(Lang(LangNo("Please reply to the request !")));
        Label_Title->SetCaption(Lang(LangNo("!!! Remote User request to connect device !!!")));
        Label_Note->SetCaption(Lang(LangNo("Note: Click \"Accept\" will disconnect the device right now.")));
        Btn_Accept->SetCaption(Lang(LangNo("Accept")));
        Btn_Reject->SetCaption(Lang(LangNo("Reject")));
    };
}

void TRequestRecvDlg::SetRequestInfo(const std::string& remoteUser, const std::string& serverText,
                                     const std::string& deviceText) {
    Label_RemoteUser->SetCaption(remoteUser);
    Label_Server->SetCaption(serverText);
    Label_Device->SetCaption(deviceText);
}

void TRequestRecvDlg::AcceptClick() {
    if (MainFm == nullptr) {
        return;
    }
    vcl::TListView& list = *MainFm->RequestList;
    // Every request but the one shown (the last) is turned down.
    while (list.Count() > 1) {
        RejectItem(*list.Item(0));
        list.Delete(0);
    }
    UnlockDevice(BusHandle, DevNo, 2, 0);
    if (!ReleaseDevice(BusHandle, DevNo)) {
        vcl::Application->MessageBox(Lang(LangNo("Device connection failed !")), AppTitle.Get(), vcl::MB_OK);
    }
    list.Clear();
    ClosedByProgram = 1;
    Close();
}

void TRequestRecvDlg::RejectClick() {
    if (MainFm != nullptr) {
        vcl::TListView& list = *MainFm->RequestList;
        while (list.Count() > 0) {
            RejectItem(*list.Item(0));
            list.Delete(0);
        }
    }
    ClosedByProgram = 1;
    Close();
}

void TRequestRecvDlg::FormClose(vcl::TCloseAction&) {
    // A close by the user (the close box) turns every pending request down; the program's own closes do not.
    if (ClosedByProgram == 0 && MainFm != nullptr) {
        vcl::TListView& list = *MainFm->RequestList;
        while (list.Count() > 0) {
            RejectItem(*list.Item(0));
            list.Delete(0);
        }
    }
    ClosedByProgram = 0;
}
