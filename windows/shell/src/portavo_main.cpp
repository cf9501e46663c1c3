// portavo: the settings kept in the user's registry files, the command line for the class library, the
// program's windows for the entry to create, then the entry.
//
// On this system the bus driver and the firewall are no part of the machine: the program hosts their
// stand-ins for as long as it runs, the driver under the computer's name with the key settings from
// PORTAVO_BUS_KEY_FILE, the firewall in memory. The message loop is made here, before the entry, so that an
// end asked for by a signal reaches the program from its first moment.

#include <string>

#include "link/host_info.h"
#include "runtime/message_loop.h"
#include "shell/forms.h"
#include "shell/win_main.h"
#include "vcl/end_signals.h"
#include "vcl/forms.h"
#include "win/device_model.h"
#include "win/firewall.h"
#include "win/lanvio_driver.h"
#include "win/registry_store.h"

int main(int argc, char** argv) {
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
    const win::LanvioDriver driver(driverSettings);
    runtime::MessageLoop loop;
    const vcl::EndOnSignals ends;
    EntryCreateForms = &CreateApplicationForms;
    return WinMain(nullptr, nullptr, nullptr, 0);
}
