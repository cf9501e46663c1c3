// The main window's start-up: the program's locks and lists, the bus driver and its version, the firewall
// entries, the network self-tests, the broadcast sockets, and the search and driver-event threads; then the
// searching state each time the window is shown.
#include <optional>
#include <string>

#include "core/lang_strings.h"
#include "core/vendor_table.h"
#include "link/discovery_send.h"
#include "link/firewall.h"
#include "link/host_info.h"
#include "link/network.h"
#include "link/server_records.h"
#include "link/uds_function.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"
#include "runtime/restart.h"
#include "runtime/trace.h"
#include "sharing/sharing_services.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"
#include "win/driver_io.h"
#include "win/known_folders.h"
#include "win/lanvio_driver.h"

namespace {

constexpr std::uint16_t kDiscoveryPort = 7443;
constexpr std::uint16_t kConfigPort = 7305;
constexpr std::uint32_t kFirewallPauseMs = 100;
constexpr int kMiniWindowTop = 3000;
constexpr std::uint32_t kRestartFlag = 0x08;
// Where the system keeps its programs; the restart command is looked for in both of its program folders.
constexpr const char* kWindowsFolder = "C:\\Windows";

std::string Text(int no) {
    return LangStrings[no];
}

// The restart that a missing driver offers on the systems whose driver installation needs one: the system's
// restart command, in each of its program folders. The computer is never restarted from here: the request
// goes to the restart record in the Windows folder, as the installers' staged restarts do, and is said.
void StartSystemRestart() {
    for (const char* folder : {"\\system32\\shutdown.exe", "\\SysWOW64\\shutdown.exe"}) {
        DebugLog(std::string("restart requested: ") + kWindowsFolder + folder + " -r -f -t 0");
    }
    std::string failure;
    const std::optional<std::string> record =
        runtime::RecordRestart(win::GetWindowsDirectoryA(), "", "portavo", failure);
    runtime::Notice(record ? "the restart is recorded in " + *record + "; the computer is not restarted"
                           : "the restart could not be recorded: " + failure);
}

}  // namespace

int LocaleForLanguage(std::string_view language) {
    struct Entry {
        std::string_view name;
        int locale;
    };
    static constexpr Entry kLocales[] = {
        {"Japanese", 1041},
        {"Chinese Traditional", 1028},
        {"Chinese Simplified", 2052},
        {"German", 1031},
        {"French", 1036},
        {"Dutch", 1043},
        {"Italian", 1040},
        {"Spanish", 1034},
    };
    for (const Entry& e : kLocales) {
        if (e.name == language) {
            return e.locale;
        }
    }
    return 1033;
}

void TMainFm::FormCreate(vcl::TObject*) {
    LoadMulitLanguageStringForMorvane();
    ReadAFPrinterIni(ExeFolder);
    // This build carries no per-locale resource modules: every locale runs with the built-in resources.
    const int locale = LocaleForLanguage(CurrentLanguage.Get());
    DebugLog("resource locale " + std::to_string(locale) + ": no module, built-in resources kept");
    ApplyMainFormLayout();
    // The driver's refusal of a claim for a server whose storage is in Server mode reaches the user through
    // this box, whichever command claimed (Connect, the print watcher, the scan command); their own failure
    // message follows it.
    SetBusMessageBox([](std::string_view) {
        if (vcl::Application != nullptr) {
            vcl::Application->MessageBox(
                LangStrings[LangNo("The mode is currently in Server mode, not Lanvio mode.")], AppTitle.Get(),
                vcl::MB_OK);
        }
    });

    MsgBoxMutex = std::make_unique<runtime::RecursiveMutex>();
    DisconnectCountMutex = std::make_unique<runtime::RecursiveMutex>();
    ACPrinterList.clear();
    ACFaxList.clear();
    ReadAutoConnectReg();

    masterBusHandle = win::INVALID_HANDLE_VALUE;
    win::HANDLE bus = win::INVALID_HANDLE_VALUE;
    GetMasterBus(bus);
    masterBusHandle = bus;
    // The driver says on standard error what keeps it from reaching the servers' devices (the bus key); the
    // window shows the same words, since a tree of servers without devices tells the user nothing.
    if (runtime::MessageLoop* loop = runtime::MessageLoop::Current()) {
        win::SetLanvioNoticeHandler(
            [this, loop, alive = std::weak_ptr<char>(alive_)](const std::string& notice) {
                loop->Post([this, alive, notice] {
                    if (!alive.expired()) {
                        ShowDriverNotice(notice);
                    }
                });
            });
    }
    if (masterBusHandle == win::INVALID_HANDLE_VALUE) {
        GetWindowsVersion(WinVersionFlags);
        if ((WinVersionFlags & kRestartFlag) != 0) {
            const int answer = vcl::Application->MessageBox(
                "Please reboot your computer.\nDo you want to restart your computer now?\n\n", Caption(),
                vcl::MB_OKCANCEL);
            if (answer == vcl::IDOK) {
                StartSystemRestart();
            }
        } else {
            vcl::Application->MessageBox(
                Text(LangNo("Portavo installation is incomplete! Please reinstall again.")), AppTitle.Get(),
                vcl::MB_OK);
        }
        EndProgram();
        return;
    }

    GetDriverVersion(masterBusHandle, DriverVersion, DriverVersionText);
    win::OutputDebugStringA(DriverVersionText.c_str());
    if (DriverVersionBelow(DriverVersion)) {
        vcl::ShowMessage("Warning !!!\n\nCurrent Driver Version is : " + DriverVersionText +
                         "\n\nPlease change Driver Version to 1.35");
        EndProgram();
        return;
    }

    FirewallAuthorizeApp(vcl::ParamStr(0), AppTitle.Get());
    runtime::Sleep(kFirewallPauseMs);
    FirewallOpenPort(kDiscoveryPort, AppTitle.Get() + " UDP Port");

    NetInit();
    if (OpenSocket(false)) {
        const bool udp = CheckUDPSocket();
        DebugLog("Port : " + std::to_string(kDiscoveryPort) +
                 (udp ? " UDP test passed" : " UDP test failed"));
        const bool tcp = CheckTCPSocket();
        DebugLog("Port : " + std::to_string(kConfigPort) + (tcp ? " TCP test passed" : " TCP test failed"));
    } else if (CheckUDPPort(kDiscoveryPort)) {
        DebugLog("Port : " + std::to_string(kDiscoveryPort) +
                 " be used by others. sk_max : " + std::to_string(sk_max.load()));
    } else if (HasNetworkAddress()) {
        DebugLog("Port : " + std::to_string(kDiscoveryPort) + " other problem");
    } else {
        DebugLog("Port : " + std::to_string(kDiscoveryPort) + " maybe be network is not ready.");
    }
    CloseAllSockets();

    for (int i = 1; i <= vcl::ParamCount(); ++i) {
        if (vcl::ParamStr(i) == "-mini") {
            Timer_MiniWindow->SetEnabled(true);
            SetTop(kMiniWindowTop);
            Position = vcl::TPosition::poDesigned;
        }
    }

    InitTrayIcon();

    GetWindowsVersion(WinVersionFlags);
    NetInit();
    // Opens on port 7443, or on ports the system picks when another program holds it; without a network the
    // program runs on without sockets and the search thread shows the no-network state.
    if (!OpenBroadcastSockets()) {
        DebugLog("Port : " + std::to_string(kDiscoveryPort) + " maybe be network is not ready.");
    }

    StartFindMorvaneThread();
    StartReadThread();
    win::OutputDebugStringA("FormCreate end");
}

void TMainFm::FormShow(vcl::TObject*) {
    win::OutputDebugStringA("FormShow start");
    if (Top() == kMiniWindowTop + 1) {
        SetTop(SavedTop);
    }
    if (masterBusHandle != win::INVALID_HANDLE_VALUE) {
        Timer_MBusUpdate->SetEnabled(true);
        SBtn_FindServer->SetEnabled(false);
        UDSTreeView->SetEnabled(false);
    }
    StatusBar->Hide();
    const std::string noNetwork = Text(LangNo(kNoNetworkText));
    if (sk_max != 0) {
        if (Visible() && MsgMemo->Visible()) {
            MsgMemo->Hide();
        }
    } else if (UDSTreeView->Count() == 0 && Visible() && !MsgMemo->Visible()) {
        MainPanel->SetEnabled(false);
        MsgMemo->Show();
        MsgMemo->Lines.Clear();
        MsgMemo->Lines.Add(noNetwork);
    }
    const std::string title = vcl::Application->Title();
    if (sk_max != 0) {
        vcl::Application->Icon.Assign(NormalIcon);
        TrayData.hIcon = NormalIcon.Handle();
        vcl::SetTip(TrayData, title);
    } else {
        if (!OfflineIcon.Empty()) {
            vcl::Application->Icon.Assign(OfflineIcon);
            TrayData.hIcon = OfflineIcon.Handle();
        }
        vcl::SetTip(TrayData, NoNetworkTrayTip(title, noNetwork));
    }
    vcl::Shell_NotifyIcon(vcl::NIM_MODIFY, &TrayData);
    win::OutputDebugStringA("FormShow end");
}

void TMainFm::ShowNoNetworkState() {
    const std::string noNetwork = Text(LangNo(kNoNetworkText));
    if (UDSTreeView->Count() == 0 && Visible() && !MsgMemo->Visible()) {
        MsgMemo->Show();
        MsgMemo->Lines.Clear();
        MsgMemo->Lines.Add(noNetwork);
    }
    if (!OfflineIcon.Empty()) {
        vcl::Application->Icon.Assign(OfflineIcon);
        TrayData.hIcon = OfflineIcon.Handle();
    }
    vcl::SetTip(TrayData, NoNetworkTrayTip(vcl::Application->Title(), noNetwork));
    vcl::Shell_NotifyIcon(vcl::NIM_MODIFY, &TrayData);
}

void TMainFm::ShowNetworkReadyState() {
    if (Visible() && MsgMemo->Visible()) {
        MsgMemo->Hide();
    }
    vcl::Application->Icon.Assign(NormalIcon);
    TrayData.hIcon = NormalIcon.Handle();
    vcl::SetTip(TrayData, vcl::Application->Title());
    vcl::Shell_NotifyIcon(vcl::NIM_MODIFY, &TrayData);
}

void TMainFm::StartReadThread() {
    if (masterBusHandle == 0 || masterBusHandle == win::INVALID_HANDLE_VALUE) {
        return;
    }
    try {
        ReadThread = runtime::MakeThread<TReadThread>(*this);
        ReadThread->Start();
    } catch (const std::exception& e) {
        DebugLog(std::string("ReadThread not started: ") + e.what());
    }
    DebugLog("ReadThread Start ---------------------------------");
}

void TMainFm::StartFindMorvaneThread() {
    try {
        FindMorvaneThread = ::StartFindMorvaneThread(*this);
    } catch (const std::exception& e) {
        DebugLog(std::string("FindMorvane Thread not started: ") + e.what());
    }
    DebugLog("FindMorvane Thread Start ---------------------------------");
}

void TMainFm::ShowDriverNotice(const std::string& notice) {
    if (bClosing != 0 || StatusBar == nullptr) {
        return;
    }
    StatusBar->SimplePanel = true;
    StatusBar->SimpleText = notice;
    StatusBar->Show();
}
