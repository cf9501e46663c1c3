#include "portavo_mac/application.h"

#include <cstdio>

#include "appkit/core_audio.h"
#include "appkit/foundation.h"
#include "iokit/IOKitLib.h"
#include "portavo_mac/addresses.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/lanvio.h"
#include "runtime/trace.h"

void PrepareProgram(const std::string& hostName) {
    std::printf("[Info] Software Version: %s\n", kSoftwareVersion);
    HostName = hostName.substr(0, hostName.find('.'));
    const SystemVersion v = getSystemVersionMajor();
    ::DebugPrint("Mac Version: %u.%u.%u", v.major, v.minor, v.bugFix);
    GetIPAddressesByOTA();
    // The system's audio outputs: those the kernel host made for the USB audio devices it registered.
    appkit::audio::SetSystemOutputs([] {
        std::vector<protocol::AudioOutputRecord> outputs;
        std::vector<std::pair<AudioDeviceID, std::string>> out;
        if (iokit::CopyAudioOutputs(outputs) == KERN_SUCCESS) {
            for (const protocol::AudioOutputRecord& o : outputs) {
                out.emplace_back(o.device, o.name);
            }
        }
        return out;
    });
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
