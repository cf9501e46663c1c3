// The orderly shutdown: the devices this computer holds are released, the threads stopped and joined, the
// lists, locks, handles and sockets given back, and the window's geometry stored. A close asked for while
// work below on the stack pumps messages waits until that work has returned.
#include <cctype>
#include <cstdio>
#include <string>

#include "core/vendor_table.h"
#include "link/find_thread.h"
#include "link/network.h"
#include "link/reg_function.h"
#include "link/uds_function.h"
#include "link/usb_eject.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "sharing/sharing_services.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"
#include "win/driver_io.h"

namespace {

std::string Stamp() {
    const runtime::LocalDateTime t = runtime::LocalNow();
    char text[32];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

void WriteSetting(std::string_view name, const std::string& value) {
    RegWriteString(win::HKEY_CURRENT_USER, kRegProgramKey, name, value, true, false);
}

void RepaintWaitWindow() {
    if (WaitCloseFm != nullptr) {
        WaitCloseFm->Repaint();
    }
}

}  // namespace

std::string ToolBarOrder(int l1, int l2, int l3) {
    if (l1 < l2 && l2 < l3) {
        return "123";
    }
    if (l1 < l3 && l3 < l2) {
        return "132";
    }
    if (l2 < l1 && l1 < l3) {
        return "213";
    }
    if (l2 < l3 && l3 < l1) {
        return "231";
    }
    if (l3 < l1 && l1 < l2) {
        return "312";
    }
    return "321";
}

void TMainFm::FileExitClick(vcl::TObject*) {
    Close();
}

void TMainFm::Exit1Click(vcl::TObject*) {
    Close();
}

void TMainFm::RequestDeferredClose() {
    if (deferredClosePosted_) {
        return;
    }
    deferredClosePosted_ = true;
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    if (loop == nullptr) {
        deferredClosePosted_ = false;
        return;
    }
    loop->Post([this] { RunDeferredClose(); });
}

void TMainFm::RunDeferredClose() {
    deferredClosePosted_ = false;
    if (!closeDeferred_ || shutdownDone_) {
        return;
    }
    if (nestedWork_ > 0) {
        return;  // the last NestedWork to end asks again
    }
    if (vcl::ModalRunning()) {
        // A modal window's or a message box's loop is still on the stack: end it, and come back once its loop
        // has returned.
        vcl::EndModalRuns();
        RequestDeferredClose();
        return;
    }
    Close();
}

void TMainFm::FormCloseQuery(vcl::TObject*, bool& CanClose) {
    if (shutdownStarted_) {
        CanClose = true;  // a second request while the shutdown runs
        return;
    }
    if (nestedWork_ > 0 || vcl::ModalRunning()) {
        // Work below on the stack still uses the tree, the buffers and the buses. Stop what feeds it (events
        // and rebuilds see bClosing and return) and run the shutdown once the stack has unwound. The modal
        // windows and message boxes open on it (the settings window over the configure command's work, a
        // box over the login) are closed as their Close or Cancel would close them, so that the stack
        // unwinds without the user.
        DebugLog("FormCloseQuery deferred: nested work " + std::to_string(nestedWork_));
        closeDeferred_ = true;
        bClosing = 1;
        CanClose = false;
        vcl::EndModalRuns();
        if (nestedWork_ == 0) {
            RequestDeferredClose();
        }
        return;
    }
    shutdownStarted_ = true;
    closeDeferred_ = false;
    DebugLog(std::string("bWMQUERYEND(Shutdown OS) : ") + (bWMQUERYEND != 0 ? "1" : "0"));
    DevListBuffer.clear();
    DevListBuffer.shrink_to_fit();
    if (WaitCloseFm != nullptr) {
        WaitCloseFm->Show();
        if (bWMQUERYEND != 0) {
            WaitCloseFm->Hide();
        }
    }
    bClosing = 1;
    bStopSearch = true;
    if (Timer_DelPrintDialog->Enabled()) {
        Timer_DelPrintDialog->SetEnabled(false);
    }
    UDSTreeView->ClearSelection();
    DisconnectAllDevices();
    // Every reader of the adapter sockets ends before they close, so none waits on a closed socket.
    if (FindMorvaneThread) {
        StopFindMorvaneThread(*FindMorvaneThread);
        DebugLog(Stamp() + " FindMorvaneThread WaitFor()");
        RepaintWaitWindow();
        FindMorvaneThread.reset();
    }
    StopServerInfoThreads();
    CloseAllSockets();
    NetCleanup();
    StopAllThreads();
    ACPrinterList.clear();
    ACFaxList.clear();
    FreeAFPrinterIni();
    // The pop-ups go with the windows they belong to, never after them at the process's exit.
    TMsgBox::CloseAll();
    MsgBoxMutex.reset();
    DisconnectCountMutex.reset();
    DeleteAllTcpBus();
    UDSTreeView->Clear();
    if (masterBusHandle != win::INVALID_HANDLE_VALUE) {
        if (!win::CloseHandle(masterBusHandle)) {
            WriteSetting("FormClose failed!", "CloseHandle masterBusHandle failed!");
        }
        masterBusHandle = win::INVALID_HANDLE_VALUE;
    }
    RepaintWaitWindow();
    vcl::Shell_NotifyIcon(vcl::NIM_DELETE, &TrayData);
    if (WaitCloseFm != nullptr) {
        WaitCloseFm->Hide();
    }
    CanClose = true;
    StoreGeometry();
    shutdownDone_ = true;
}

void TMainFm::StoreGeometry() {
    WriteSetting("MainForm Width", std::to_string(Width()));
    WriteSetting("MainForm Height", std::to_string(Height()));
    // A hidden start parks the window at 3000 or 3001; that is no place to come back to.
    if (Top() >= 0 && Top() < 3000) {
        WriteSetting("MainForm Top", std::to_string(Top()));
    }
    if (Left() >= 0) {
        WriteSetting("MainForm Left", std::to_string(Left()));
    }
    WriteSetting("UDSTreeView Height", std::to_string(UDSTreeView->Height()));
    if (WindowState() != vcl::TWindowState::wsMinimized) {
        WriteSetting("MainForm WindowState", std::to_string(static_cast<int>(WindowState())));
    }
    WriteSetting("ToolBar Order", ToolBarOrder(ToolBar1->Left(), ToolBar2->Left(), ToolBar3->Left()));
}

bool TMainFm::StartDisconnectThread(win::HANDLE busHandle, vcl::TTreeNode* deviceNode) {
    const DeviceData* device = DeviceOf(deviceNode);
    if (device == nullptr) {
        return false;
    }
    try {
        auto thread = vcl::NewThread<TDisconnectThread>(true);
        thread->Priority = vcl::TThreadPriority::tpHigher;
        thread->busHandle = busHandle;
        thread->device = *device;
        thread->caption = deviceNode->Text;
        thread->Resume();
        disconnectThreads_.push_back(std::move(thread));
    } catch (const std::exception& e) {
        DebugLog(std::string("Disconnect Thread not started: ") + e.what());
        return false;
    }
    DebugLog("Disconnect Thread Start ---------------------------------");
    return true;
}

void TMainFm::DisconnectAllDevices() {
    try {
        for (vcl::TTreeNode* server : UDSTreeView->TopLevel()) {
            const ServerData* data = ServerOf(server);
            if (data == nullptr || data->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
                continue;
            }
            for (int i = 0; i < server->Count(); ++i) {
                vcl::TTreeNode* node = server->Item(i);
                const DeviceData* device = DeviceOf(node);
                if (device == nullptr || device->owner != ComputerName) {
                    continue;
                }
                {
                    std::lock_guard lock(*DisconnectCountMutex);
                    ++RunningDisconnects;
                }
                if (!StartDisconnectThread(data->tcpBusHandle, node)) {
                    std::lock_guard lock(*DisconnectCountMutex);
                    --RunningDisconnects;
                }
            }
        }
    } catch (const vcl::Exception& e) {
        DebugLog(std::string("DisconnectAllDevices: ") + e.what());
    }
    // Joined rather than polled: the count reaches 0 exactly when the last thread has ended.
    for (auto& thread : disconnectThreads_) {
        thread->WaitFor();
    }
    disconnectThreads_.clear();
    std::lock_guard lock(*DisconnectCountMutex);
    if (RunningDisconnects != 0) {
        DebugLog("DisconnectAllDevices: count left at " + std::to_string(RunningDisconnects));
        RunningDisconnects = 0;
    }
}

void TDisconnectThread::Execute() {
    if (Upper(device.devClass) == "MASS STORAGE") {
        const auto vid = static_cast<std::uint32_t>(std::strtoul(device.vid.c_str(), nullptr, 16));
        const auto pid = static_cast<std::uint32_t>(std::strtoul(device.pid.c_str(), nullptr, 16));
        const int result = ejectDevice(vid, pid, device.serial);
        DebugLog((result == 0 || result == -2 ? "ejectDevice OK : " : "ejectDevice failed : ") + caption +
                 " (" + std::to_string(result) + ")");
    }
    if (ReleaseDevice(busHandle, device.devNo)) {
        DebugLog("=======> DisconnectAllDevice(o) : " + caption);
    } else {
        DebugLog("=======> DisconnectAllDevice(x) : " + caption);
    }
    if (DisconnectCountMutex) {
        std::lock_guard lock(*DisconnectCountMutex);
        --RunningDisconnects;
    }
}

void TMainFm::StopAllThreads() {
    if (FindMorvaneThread) {
        StopFindMorvaneThread(*FindMorvaneThread);
        DebugLog(Stamp() + " FindMorvaneThread WaitFor()");
        RepaintWaitWindow();
        FindMorvaneThread.reset();
    }
    if (ReadThread) {
        DebugLog(Stamp() + " ReadThread WaitFor(0)");
        // The shutdown never runs under a bus build (it is deferred to the outermost loop), so the reader is
        // always joined: nothing it may still call into is freed before it has ended.
        StopReadThread(*ReadThread);
        RepaintWaitWindow();
        ReadThread.reset();
        DebugLog(Stamp() + " ReadThread WaitFor(1)");
    }
    const auto stop = [](AutoConnectList& list, const char* kind) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i]->Thread) {
                list[i]->Thread->Terminate();
                DebugLog(std::string(" ") + kind + "Thread Terminate() : " + std::to_string(i));
            }
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i]->Thread) {
                continue;
            }
            // Its status calls run on this thread, so messages keep flowing while it ends.
            while (!list[i]->Thread->Finished()) {
                runtime::ProcessMessages();
                runtime::Sleep(kPrintThreadPollMs);
            }
            list[i]->Thread->WaitFor();
            DebugLog(std::string(" ") + kind + "Thread WaitForSingleObject() : " + std::to_string(i));
            RepaintWaitWindow();
        }
    };
    stop(ACPrinterList, "Print");
    stop(ACFaxList, "Fax");
}

void TMainFm::DeleteAllTcpBus() {
    try {
        for (vcl::TTreeNode* server : UDSTreeView->TopLevel()) {
            ServerData* data = ServerOf(server);
            if (data == nullptr || data->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
                continue;
            }
            win::CloseHandle(data->tcpBusHandle);
            DebugPrint("=======> DeleteAllTcpBus() : CloseHandle : tcpBusHandle = %08X(%s)\n",
                       static_cast<unsigned>(data->tcpBusHandle), data->serverIP.c_str());
            data->tcpBusHandle = win::INVALID_HANDLE_VALUE;
        }
    } catch (const vcl::Exception& e) {
        DebugLog(std::string("DeleteAllTcpBus: ") + e.what());
    }
}
