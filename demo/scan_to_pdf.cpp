// portavo-scan-demo: a scan for the demo. With a bus driver of its own under its own name it builds one
// server's TCP bus, claims and locks the server's scanner, and runs portavo's TWAIN scan window on it, its
// source the scanner's TWAIN source: the feeder's pages become one PDF in the folder given. It lists the
// files it wrote, gives the scanner back and ends. Every wait is bounded; it never runs longer than about a
// minute: a scan still running after --scan-seconds (1 to 45, default 45) is ended with the window's Close,
// as a user who waited that long would end it, and the pages that came are saved.
//
//   portavo-scan-demo --name NAME --server IP --device N --out FOLDER [--scan-seconds S] [--netns PATH]
//
// --netns enters that network namespace first. The bus key comes from PORTAVO_BUS_KEY_FILE, as for portavo.
// The TWAIN manager and source it installs live in a folder of its own, removed at the end. Exit status 0
// when the PDF was written.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "demo_host.h"
#include "link/uds_function.h"
#include "protocol/lanvio_records.h"
#include "runtime/message_loop.h"
#include "scanning/scan_forms.h"
#include "vcl/forms.h"
#include "win/lanvio_driver.h"
#include "win/twain.h"

using demo::Entry;
using demo::Say;
using demo::WaitFor;

namespace {

using namespace std::chrono_literals;

struct Options : demo::HostOptions {
    std::string out;
    unsigned scanSeconds = 45;
};

[[noreturn]] void Usage() {
    std::fputs(
        "usage: portavo-scan-demo --name NAME --server IP --device N --out FOLDER [--scan-seconds S] "
        "[--netns PATH]\n",
        stderr);
    std::exit(2);
}

// Whole seconds from 1 to 45.
bool Seconds(const std::string& text, unsigned& out) {
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = static_cast<unsigned>(std::stoul(text));
    return out >= 1 && out <= 45;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--out") {
            o.out = value;
        } else if (arg == "--scan-seconds") {
            if (!Seconds(value, o.scanSeconds)) {
                Usage();
            }
        } else if (!demo::TakeHostOption(o, arg, value)) {
            Usage();
        }
    }
    if (argc % 2 == 0 || !demo::Complete(o) || o.out.empty()) {
        Usage();
    }
    return o;
}

// A folder of this run's own for the TWAIN manager and its source; removed when the run ends.
class WindowsFolder {
  public:
    WindowsFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/portavo-windows-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            ::setenv("PORTAVO_WINDOWS_DIR", path_.c_str(), 1);
        }
    }
    ~WindowsFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WindowsFolder(const WindowsFolder&) = delete;
    WindowsFolder& operator=(const WindowsFolder&) = delete;
    bool Made() const { return !path_.empty(); }

  private:
    std::string path_;
};

// The scan: portavo's scan window with the scanner's source, PDF into the folder, until the window is idle.
bool Scan(const Options& o, win::HANDLE bus, const protocol::DeviceListEntry& scanner) {
    // The computer's TWAIN manager; the scanner's own source came with its device node when it was claimed.
    win::InstallTwainManager(true);
    const std::string source = scanner.product + " TWAIN";

    vcl::TApplication app;
    TNetScanFm* form = nullptr;
    app.CreateForm(form);
    win::TW_IDENTITY identity;
    win::SetTwainText(identity.ProductName, source);
    form->SvTwain->SetDataSource(identity);
    form->BusHandle = bus;
    form->DeviceNumber = o.device;
    form->DeviceLocked = true;
    form->Show();
    form->FilePathEdit->SetText(std::filesystem::absolute(o.out).string() + "/");
    form->FileFmtComboBox1->SetText("PDF");
    Say(o, "scans from \"" + source + "\" into one PDF in " + form->FilePathEdit->Text());
    // The pages come inside the window's loop, which the scanner's source serves meanwhile: a scan still
    // running at its time is ended there with the window's Close.
    bool closed = false;
    runtime::Timer deadline(
        [&] {
            deadline.SetEnabled(false);
            if (form->SvTwain->InBatch()) {
                closed = true;
                form->CloseBtn->Click();
            }
        },
        o.scanSeconds * 1000, true);
    form->ScanBtnClick();
    const bool idle = WaitFor(
        [&] {
            app.ProcessMessages();
            return !form->Saving() && form->ScanBtn->Enabled() && form->Enabled();
        },
        std::chrono::seconds(o.scanSeconds) + 10s);
    deadline.SetEnabled(false);
    if (closed) {
        Say(o, "the scan did not end within " + std::to_string(o.scanSeconds) +
                   " s: ended with the window's Close");
    }
    Say(o, idle ? "the scan window says:" + form->NoteSText->Caption() : "the scan did not end in time");
    vcl::TCloseAction action = vcl::TCloseAction::caHide;
    form->OnClose(form, action);
    win::InstallTwainManager(false);
    return idle && !closed && std::filesystem::exists(form->ScanJob.target);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    if (!demo::EnterAskedNamespace(o)) {
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(o.out, ec);
    const WindowsFolder windows;
    if (!windows.Made() || !std::filesystem::is_directory(o.out)) {
        Say(o, "no folder to work in");
        return 1;
    }
    const demo::ServerBus bus(o.name, o.server, true);
    std::optional<protocol::DeviceListEntry> scanner;
    bool ok = false;
    if (!bus.Failure().empty()) {
        Say(o, bus.Failure());
    } else if (!WaitFor([&] { return (scanner = Entry(bus.Bus(), o.device)).has_value(); }, 10s)) {
        Say(o, "device " + o.device + " is not in the list of " + o.server);
    } else if (!ClaimDevice(bus.Bus(), o.device) || !LockDevice(bus.Bus(), o.device, 1, 1200)) {
        Say(o, "the claim and lock of device " + o.device + " failed");
    } else {
        Say(o, "claimed and locked the scanner, device " + o.device + " of " + o.server);
        ok = Scan(o, bus.Bus(), *scanner);
        UnlockDevice(bus.Bus(), o.device, 1, 0);
        ReleaseDevice(bus.Bus(), o.device);
        Say(o, "released the scanner");
    }
    for (const auto& file : std::filesystem::directory_iterator(o.out, ec)) {
        Say(o, "wrote " + file.path().string() + " (" + std::to_string(file.file_size(ec)) + " bytes)");
    }
    return ok ? 0 : 1;
}
