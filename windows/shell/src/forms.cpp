// The program's windows and their creation in the order the program relies on.
#include "shell/forms.h"

#include "vcl/forms.h"
#include "vcl/tray.h"

TMainFm* MainFm = nullptr;
TWaitCloseFm* WaitCloseFm = nullptr;
TAboutBox* AboutBox = nullptr;
TConfigureDlg* ConfigureDlg = nullptr;
TRequestDlg* RequestDlg = nullptr;
TRequestRecvDlg* RequestRecvDlg = nullptr;
TAutoConnectFm* AutoConnectFm = nullptr;

void CreateApplicationForms() {
    // The program's icon resources, as its resource script lists them.
    vcl::AddIconResource("MAINICON");
    vcl::AddIconResource("MAINICON_Hx");
    vcl::AddIconResource("ABOUTBMP");
    for (const char* popup : {"POPUP_BAR", "POPUP_CLOSE", "POPUP_CLOSE_HOT"}) {
        vcl::AddIconResource(popup);
    }
    vcl::TApplication& app = *vcl::Application;
    app.CreateForm(MainFm);
    // The start-up may have ended the program; the other windows are then never made.
    if (app.Terminated()) {
        return;
    }
    app.CreateForm(ShowAutoConnectDlg);
    app.CreateForm(WaitCloseFm);
    app.CreateForm(AutoConnectSavingFm);
    app.CreateForm(AutoShareFm);
    app.CreateForm(LoginDlg);
    app.CreateForm(PortavoForm);
    app.CreateForm(StatusForm);
    app.CreateForm(RestartingDlg);
    app.CreateForm(AboutBox);
    app.CreateForm(ConfigureDlg);
    app.CreateForm(RequestDlg);
    app.CreateForm(RequestRecvDlg);
    app.CreateForm(MsgBox);
    app.CreateForm(AutoConnectFm);
    app.CreateForm(DataSrcDlg);
    app.CreateForm(NetScanFm);
    app.CreateForm(SaveFileFm);
    app.CreateForm(NetWIASaveFm);
    app.CreateForm(NetWIASetFm);
    // The network-printing window and the printer-port window it hands its port to, for the server
    // command Set Printer.
    app.CreateForm(PrinterSetupForm);
    app.CreateForm(AddPrinterForm);
}

void ForgetApplicationForms() {
    MainFm = nullptr;
    ShowAutoConnectDlg = nullptr;
    WaitCloseFm = nullptr;
    AutoConnectSavingFm = nullptr;
    AutoShareFm = nullptr;
    LoginDlg = nullptr;
    PortavoForm = nullptr;
    StatusForm = nullptr;
    RestartingDlg = nullptr;
    AboutBox = nullptr;
    ConfigureDlg = nullptr;
    RequestDlg = nullptr;
    RequestRecvDlg = nullptr;
    MsgBox = nullptr;
    AutoConnectFm = nullptr;
    DataSrcDlg = nullptr;
    NetScanFm = nullptr;
    SaveFileFm = nullptr;
    NetWIASaveFm = nullptr;
    NetWIASetFm = nullptr;
    PrinterSetupForm = nullptr;
    AddPrinterForm = nullptr;
}
