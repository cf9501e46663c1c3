// Device sharing as the main window sees it, until that work lands: empty lists, and watchers that only wait
// to be told to end.
#include "shell/sharing_services.h"

#include "runtime/clock.h"

AutoConnectList ACPrinterList;
AutoConnectList ACFaxList;

TPrintThread::TPrintThread(AutoConnectPrinter& entry) : entry_(entry) {}

TPrintThread::~TPrintThread() {
    Terminate();
    WaitFor();
}

void TPrintThread::Execute() {
    while (PausePoint()) {
        runtime::Sleep(1000);
    }
    (void)entry_;
}

void ReadAFPrinterIni() {}

void FreeAFPrinterIni() {}

void ReadAutoConnectReg() {}

void StartPrintThreads(int) {}

void StartFaxThreads(int) {}

void SetBoundPrinterOnline(const std::string&, int) {}

int FindAutoConnectEntry(const std::string&, const std::string&, const AutoConnectList&,
                         std::string& printerName) {
    printerName.clear();
    return -1;
}
