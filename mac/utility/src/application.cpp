/*
 * Sets up the utility's process state and drives its window from typed commands. PrepareProgram
 * records the short host name, reports versions, gathers addresses, registers the system audio
 * outputs and starts Lanvio, keeping whether that start succeeded. LoadBundle names the main
 * bundle and loads its strings and images. UserCommand turns one text line into the same click a
 * user would make on the controller's views.
 */
#include "portavo_mac/application.h"

#include <cstdint>
#include <cstdio>

#include "appkit/appkit.h"
#include "appkit/core_audio.h"
#include "appkit/foundation.h"
#include "iokit/IOKitLib.h"
#include "portavo_mac/addresses.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/lanvio.h"
#include "runtime/trace.h"

void PrepareProgram(const std::string& hostName) {
    std::printf("[Info] Software Version: %s\n", kSoftwareVersion);
    // Keeps the name up to the first dot, so "studio.local" becomes "studio"; a name with no dot
    // is kept whole, since find answers npos and substr takes the rest.
    HostName = hostName.substr(0, hostName.find('.'));
    const SystemVersion v = getSystemVersionMajor();
    ::DebugPrint("Mac Version: %u.%u.%u", v.major, v.minor, v.bugFix);
    GetIPAddressesByOTA();
    // The system's audio outputs: those the kernel host made for the USB audio devices it registered.
    appkit::audio::SetSystemOutputs([] {
        std::vector<protocol::AudioOutputRecord> outputs;
        std::vector<std::pair<AudioDeviceID, std::string>> out;
        // A failed copy registers an empty list, never a partial one.
        if (iokit::CopyAudioOutputs(outputs) == KERN_SUCCESS) {
            for (const protocol::AudioOutputRecord& o : outputs) {
                out.emplace_back(o.device, o.name);
            }
        }
        return out;
    });
    // Only a return of exactly 1 counts as success.
    LanvioInitOK = LanvioInit() == 1;
    if (!LanvioInitOK) {
        std::printf("LanvioInit() failed!\n");
    }
    std::fflush(stdout);
}

void LoadBundle(const std::filesystem::path& resources) {
    appkit::Bundle& bundle = appkit::Bundle::Main();
    bundle.SetName(kUtilityName);
    bundle.LoadStrings(resources / "Localizable.strings");
    for (const std::string& image : BundleImages()) {
        bundle.AddImage(image);
    }
}

void UserCommand(AppController& c, const std::string& line) {
    // rfind at position 0 tests for a prefix. The first row whose text starts with the rest of the
    // line is clicked, so "select ab" picks the earlier of rows "abc" and "abd".
    if (line.rfind("select ", 0) == 0) {
        const std::string prefix = line.substr(7);
        const auto& rows = c.MvServerView->rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].text.rfind(prefix, 0) == 0) {
                c.MvServerView->clickRow(static_cast<std::int64_t>(i));
                return;
            }
        }
        std::printf("no row %s\n", prefix.c_str());
    } else if (line == "connect" || line == "disconnect" || line == "request") {
        // Toolbar items are found by their localised tooltip text; a false from clickItem is
        // reported as not enabled.
        const char* key = line == "connect" ? "Tooltip6" : line == "disconnect" ? "Tooltip7" : "Tooltip8";
        if (!c.MvWindow->toolbar()->clickItem(c.Text(key))) {
            std::printf("%s is not enabled\n", line.c_str());
        }
    } else if (line == "accept" && c.MvWindow->attachedSheet() == c.MvRequestedWindow.get()) {
        c.ReqedAcceptBtn->performClick();
    } else if (line == "reject" && c.MvWindow->attachedSheet() == c.MvRequestedWindow.get()) {
        c.ReqedRejectBtn->performClick();
    } else if (line == "cancel" && c.MvWindow->attachedSheet() == c.MvRequestWindow.get()) {
        // The sheet's one button: Cancel while the request waits (the holder is told), OK or Close once it
        // was answered.
        c.MvRequestBtn->performClick();
    }
    std::fflush(stdout);
}
