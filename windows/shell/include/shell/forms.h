#pragma once
// The windows of portavo besides the main window, and their creation. Every window is created once, with the
// main window first, and lives until the process ends. Windows whose work comes later are plain shells with
// the fields the main window sets or reads.

#include <array>
#include <cstdint>
#include <string>

#include "core/msg_box.h"
#include "core/portavo_window.h"
#include "scanning/net_wia.h"
#include "scanning/scan_command.h"
#include "scanning/scan_forms.h"
#include "settings/settings_forms.h"
#include "sharing/auto_share_windows.h"
#include "sharing/printer_forms.h"
#include "shell/main_form.h"
#include "shell/options_window.h"
#include "vcl/vcl.h"

// The close-wait notice of the shutdown: no buttons, one centred line.
class TWaitCloseFm : public TPortavoWindow {
  public:
    explicit TWaitCloseFm(vcl::TComponent* AOwner);
    vcl::TLabel* Label1 = nullptr;

  private:
    void FormShow();
};

// The build's contact and rights lines of the About window; an empty text hides its lines.
struct AboutBuildTexts {
    std::string Website = "http://www.quillon.example/";
    std::string Email = "support@quillon.example";
    std::string Rights = "Copyright (C) Quillon";
};

// The About window: program and driver versions and the build's lines over a picture.
class TAboutBox : public TPortavoWindow {
  public:
    explicit TAboutBox(vcl::TComponent* AOwner);
    AboutBuildTexts BuildTexts;
    vcl::TPanel* MainPanel = nullptr;
    vcl::TImage* AboutImage = nullptr;
    vcl::TLabel* AppVerLabelName = nullptr;
    vcl::TLabel* AppVerLabel = nullptr;
    vcl::TLabel* DriverVerLabelName = nullptr;
    vcl::TLabel* DriverVerLabel = nullptr;
    vcl::TLabel* RightsLabel = nullptr;
    vcl::TLabel* RightsLabel2 = nullptr;
    vcl::TLabel* WebsiteLabelName = nullptr;
    vcl::TLabel* WebsiteLabel = nullptr;
    vcl::TLabel* EmailLabelName = nullptr;
    vcl::TLabel* EmailLabel = nullptr;

  private:
    void FormShow();
};

// The window that holds the device records' registry calls; the program never shows it, and it keeps a
// window's design size all the same.
class TAutoConnectFm : public TPortavoWindow {
  public:
    explicit TAutoConnectFm(vcl::TComponent* AOwner)
        : TPortavoWindow(AOwner, "AutoConnectFm", "TAutoConnectFm") {
        SetBounds(0, 0, 300, 120);
    }
};

// The asker's wait window: who holds the device asked for, and the state of the request (0 waiting,
// 1 connected, 2 rejected). Closing it stops the main window's request timer and, while it waits, cancels the
// request.
class TRequestDlg : public TPortavoWindow {
  public:
    explicit TRequestDlg(vcl::TComponent* AOwner);
    void SetRequestInfo(const std::string& remoteUser, const std::string& serverText,
                        const std::string& deviceText);
    void SetRequestState(int state);
    int RequestState() const { return state_; }
    // True once a rejection was shown, false once an acceptance was; a new request leaves it.
    bool RequestRejected() const { return rejected_; }
    // Cancel and Close: both close the window.
    void CancelBtnClick();

    vcl::TLabel* Label_Title = nullptr;
    vcl::TLabel* Label_Wait = nullptr;  // hidden: the window's caption while it waits
    vcl::TLabel* Label_RemoteUserName = nullptr;
    vcl::TLabel* Label_RemoteUser = nullptr;
    vcl::TLabel* Label_ServerName = nullptr;
    vcl::TLabel* Label_Server = nullptr;
    vcl::TLabel* Label_DeviceName = nullptr;
    vcl::TLabel* Label_Device = nullptr;
    vcl::TLabel* Label_GotReply = nullptr;  // hidden: the window's caption once answered
    vcl::TButton* Btn_Cancel = nullptr;
    vcl::TButton* Btn_Close = nullptr;
    vcl::TImage* Image_Success = nullptr;
    vcl::TImage* Image_Reject = nullptr;
    vcl::TAnimate* Animate_Wait = nullptr;

  private:
    void FormClose(vcl::TCloseAction& Action);
    int state_ = 0;
    bool rejected_ = false;
};

// The holder's window: one request from another computer, answered with Accept (the device is released) or
// Reject; closing it otherwise rejects every queued request.
class TRequestRecvDlg : public TPortavoWindow {
  public:
    explicit TRequestRecvDlg(vcl::TComponent* AOwner);
    void SetRequestInfo(const std::string& remoteUser, const std::string& serverText,
                        const std::string& deviceText);
    win::HANDLE BusHandle = win::INVALID_HANDLE_VALUE;
    std::string DeviceNumber;
    std::string RequesterIP;
    // Set by whoever closes the window with the requests already dealt with; a close without it (the title
    // bar's) rejects every pending request.
    bool ClosedByButton = false;

    vcl::TLabel* Label_Title = nullptr;
    vcl::TLabel* Label_Note = nullptr;
    vcl::TLabel* Label_RemoteUserName = nullptr;
    vcl::TLabel* Label_RemoteUser = nullptr;
    vcl::TLabel* Label_ServerName = nullptr;
    vcl::TLabel* Label_Server = nullptr;
    vcl::TLabel* Label_DeviceName = nullptr;
    vcl::TLabel* Label_Device = nullptr;
    vcl::TButton* Btn_Accept = nullptr;
    vcl::TButton* Btn_Reject = nullptr;

    void AcceptBtnClick();
    void RejectBtnClick();

  private:
    void FormShow();
    void FormClose(vcl::TCloseAction& Action);
};

// The global pointers of the shell's windows (the features declare theirs), set by CreateApplicationForms
// and kept for the life of the process.
extern TWaitCloseFm* WaitCloseFm;
extern TAboutBox* AboutBox;
extern TConfigureDlg* ConfigureDlg;
extern TRequestDlg* RequestDlg;
extern TRequestRecvDlg* RequestRecvDlg;
extern TAutoConnectFm* AutoConnectFm;

// Creates the 22 windows through the application, the main window first (its creation runs the program's
// start-up), in the order the program relies on. Stops early when the start-up ended the program. Needs the
// application object.
void CreateApplicationForms();
// The pointers back to null once the application that owned the windows is gone (tests).
void ForgetApplicationForms();
