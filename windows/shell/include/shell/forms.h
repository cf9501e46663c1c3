#pragma once
// The windows of portavo besides the main window, and their creation. Every window is created once, with the
// main window first, and lives until the process ends. Windows whose work comes later are plain shells with
// the fields the main window sets or reads.

#include <array>
#include <cstdint>
#include <string>

#include "settings/settings_forms.h"
#include "shell/main_form.h"
#include "shell/options_window.h"
#include "vcl/vcl.h"

// A window of the program: its name is its global pointer's name, its window class its class name.
class TPortavoWindow : public vcl::TForm {
  public:
    TPortavoWindow(vcl::TComponent* AOwner, std::string name, std::string windowClass);
};

#define PORTAVO_WINDOW(Class, Name)                                                       \
    class Class : public TPortavoWindow {                                                 \
      public:                                                                             \
        explicit Class(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, Name, #Class) {} \
    }

// Close-wait window shown during the shutdown.
PORTAVO_WINDOW(TWaitCloseFm, "WaitCloseFm");
PORTAVO_WINDOW(TAboutBox, "AboutBox");
PORTAVO_WINDOW(TMsgBox, "MsgBox");

// Device sharing.
PORTAVO_WINDOW(TAutoConnectSavingFm, "AutoConnectSavingFm");
PORTAVO_WINDOW(TAutoConnectFm, "AutoConnectFm");

class TShowAutoConnectDlg : public TPortavoWindow {
  public:
    explicit TShowAutoConnectDlg(vcl::TComponent* AOwner);
    bool IsPrinter = true;
};

class TAutoShareFm : public TPortavoWindow {
  public:
    explicit TAutoShareFm(vcl::TComponent* AOwner);
    std::string ServerIP, ServerName, ServerMAC, DeviceType, DeviceManufacturer, DeviceProduct, DeviceVid,
        DevicePid, DeviceSNo, BoundPrinterName;
    bool IsPrinter = true;
    bool SelectOnly = false;
};

class TRequestDlg : public TPortavoWindow {
  public:
    explicit TRequestDlg(vcl::TComponent* AOwner);
    void SetRequestInfo(const std::string& remoteUser, const std::string& serverText,
                        const std::string& deviceText);
    void SetRequestState(int state);
    int RequestState() const { return state_; }

  private:
    int state_ = 0;
};

class TRequestRecvDlg : public TPortavoWindow {
  public:
    explicit TRequestRecvDlg(vcl::TComponent* AOwner);
    void SetRequestInfo(const std::string& remoteUser, const std::string& serverText,
                        const std::string& deviceText);
    win::HANDLE BusHandle = win::INVALID_HANDLE_VALUE;
    std::string DevNo;
    std::string RequesterIP;
    std::uint8_t ClosedByProgram = 0;
};

// Device-server settings: TLoginDlg, TPortavoForm, TStatusForm, TRestartingDlg (settings/settings_forms.h).

// Network scanning.
class TDataSrcDlg : public TPortavoWindow {
  public:
    explicit TDataSrcDlg(vcl::TComponent* AOwner);
    std::string FilterVid;
    std::uint8_t ChooseOnly = 0;
    std::string ChosenSource;
};

class TNetScanFm : public TPortavoWindow {
  public:
    explicit TNetScanFm(vcl::TComponent* AOwner);
    std::string DefaultFolder;
    DeviceData ScanDevice;
    win::HANDLE ScanBusHandle = win::INVALID_HANDLE_VALUE;
    std::string ScanDevNo;
    std::uint8_t ScanLockHeld = 0;
    std::uint8_t TwainInitialised = 0;
    vcl::TTimer* TimeoutTimer = nullptr;
};

PORTAVO_WINDOW(TSaveFileFm, "SaveFileFm");
PORTAVO_WINDOW(TNetWIASaveFm, "NetWIASaveFm");
PORTAVO_WINDOW(TNetWIASetFm, "NetWIASetFm");

#undef PORTAVO_WINDOW

// The global pointers, set by CreateApplicationForms and kept for the life of the process.
extern TShowAutoConnectDlg* ShowAutoConnectDlg;
extern TWaitCloseFm* WaitCloseFm;
extern TAutoConnectSavingFm* AutoConnectSavingFm;
extern TAutoShareFm* AutoShareFm;
extern TAboutBox* AboutBox;
extern TConfigureDlg* ConfigureDlg;
extern TRequestDlg* RequestDlg;
extern TRequestRecvDlg* RequestRecvDlg;
extern TMsgBox* MsgBox;
extern TAutoConnectFm* AutoConnectFm;
extern TDataSrcDlg* DataSrcDlg;
extern TNetScanFm* NetScanFm;
extern TSaveFileFm* SaveFileFm;
extern TNetWIASaveFm* NetWIASaveFm;
extern TNetWIASetFm* NetWIASetFm;

// Creates the 20 windows through the application, the main window first (its creation runs the program's
// start-up), in the order the program relies on. Stops early when the start-up ended the program. Needs the
// application object.
void CreateApplicationForms();
// The pointers back to null once the application that owned the windows is gone (tests).
void ForgetApplicationForms();
