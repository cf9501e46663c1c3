// portavo: the settings kept in the user's registry files, the command line for the class library, the
// program's windows for the entry to create, then the entry.
//
// On this system the bus driver and the firewall are no part of the machine: the program hosts their
// stand-ins for as long as it runs, the driver under the computer's name with the key settings from
// PORTAVO_BUS_KEY_FILE, the firewall in memory. The message loop is made here, before the entry, so that an
// end asked for by a signal reaches the program from its first moment.

#include <optional>
#include <string>

#include "link/host_info.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"
#include "shell/forms.h"
#include "shell/win_main.h"
#include "vcl/end_signals.h"
#include "vcl/forms.h"
#include "win/device_model.h"
#include "win/firewall.h"
#include "win/lanvio_driver.h"
#include "win/print_spooler.h"
#include "win/registry_store.h"

namespace {

constexpr const char* kUsage =
    "usage: portavo [-mini]\n"
    "       portavo --help\n"
    "Finds the USB device servers on the local network, shows their devices and who holds each, and "
    "connects\n"
    "them to this computer. One copy runs per user; a second start brings the running one forward.\n"
    "\n"
    "  -mini   start in the tray, as at logon (ends at once when automatic start is switched off)\n"
    "\n"
    "Environment:\n"
    "  PORTAVO_BUS_KEY_FILE    the bus key shared with the servers (a file only its owner may read);\n"
    "                          without it servers are listed but their devices cannot be used\n"
    "  PORTAVO_REGISTRY_DIR    folder of the settings files (default $XDG_CONFIG_HOME/portavo/registry,\n"
    "                          else ~/.config/portavo/registry)\n"
    "  PORTAVO_SPOOL_DIR       folder of this computer's printers and print jobs (default\n"
    "                          $XDG_CONFIG_HOME/portavo/spool, else ~/.config/portavo/spool): the file\n"
    "                          printers holds NAME = PORT lines, a file put into jobs/NAME/ is printed\n"
    "  PORTAVO_UI=qt|text|none real windows, the main window printed as text whenever it changes, or\n"
    "                          nothing shown (default: windows when a display is there, else text).\n"
    "                          With text set here it takes the user's input as lines on standard input:\n"
    "                          select TEXT, dblclick TEXT, rclick TEXT (the tree row beginning with\n"
    "                          TEXT), click NAME (a button), type NAME TEXT (an edit), row NAME TEXT (the\n"
    "                          row of list NAME beginning with TEXT), menu NAME (a menu item), show FORM\n"
    "                          (prints that window)\n"
    "  PORTAVO_WINDOWS_DIR     this computer's Windows folder (default ~/.local/share/portavo/windows):\n"
    "                          the scanners' TWAIN sources, and restart-requests, where a restart it asks\n"
    "                          for is written down (it never restarts the computer)\n"
    "  DISPLAY                 the X server of the desktop: other programs' windows there are closed, ended\n"
    "                          or raised where a command asks (a printer's print dialog, a disk's companion\n"
    "                          program, the scanner software's windows)\n"
    "  PORTAVO_TRACE=1         trace lines on standard error\n"
    "  XDG_RUNTIME_DIR         folder of the single-instance lock (else /tmp/portavo-<uid>)\n"
    "A test build sends broadcasts only inside the network sandbox: run it under tools/netsandbox.\n"
    "\n"
    "To stop it: Exit in its System menu or its tray menu, or SIGTERM or Ctrl-C, which close the main\n"
    "window the same way.\n";

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> code = runtime::CheckCommandLine(argc, argv, kUsage, {"-mini"})) {
        return *code;
    }
    vcl::SetCommandLine(argc, argv);
    win::RegistryStore registry(win::RegistryStore::DefaultFolder());
    win::DeviceModel devices(registry);
    const win::FirewallModel firewall;
    win::LanvioDriverSettings driverSettings;
    std::string computerName;
    GetComputerNameText(computerName);
    if (!computerName.empty()) {
        driverSettings.hostName = computerName;
    }
    driverSettings.deviceModel = &devices;
    // The computer's printers and their queues; a user adds printers and prints through the spool folder.
    win::PrintSpooler spooler;
    if (const std::string spool = win::DefaultSpoolFolder(); !spool.empty()) {
        spooler.LoadSpoolFolder(spool);
        spooler.WatchSpoolFolder(spool);
    }
    const win::LanvioDriver driver(driverSettings);
    runtime::MessageLoop loop;
    const vcl::EndOnSignals ends;
    EntryCreateForms = &CreateApplicationForms;
    return WinMain(nullptr, nullptr, nullptr, 0);
}
