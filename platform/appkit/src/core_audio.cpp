/*
 * Emulates the Core Audio hardware property calls over one process-wide device table. The table
 * lists the built-in output first, then outputs registered through AddOutputDevice, then those a
 * caller-supplied source reports. Rebuild regenerates the table after any of these change and
 * keeps the default output pointing at a listed device. Calls that report the device list or the
 * default first re-read the source through RefreshSystemOutputs, then answer under the table's
 * mutex. Reset clears added and system outputs but keeps the source, so the next refresh brings
 * the system's outputs back.
 */
#include "appkit/core_audio.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Outputs added here get IDs of their own, apart from those of the system's USB family.
constexpr AudioDeviceID kFirstAddedOutput = 0x10000;

// Fields are read and written with mu held. devices is derived from added and system by Rebuild
// and is not edited anywhere else.
struct Hardware {
    std::mutex mu;
    // The built-in output, then those added here, then the system's as its source last gave them.
    std::vector<std::pair<AudioDeviceID, std::string>> devices{
        {appkit::audio::kBuiltInOutput, appkit::audio::kBuiltInOutputName}};
    // Outputs from AddOutputDevice, in the order they were added.
    std::vector<std::pair<AudioDeviceID, std::string>> added;
    // The list the source last returned; empty while no source is set.
    std::vector<std::pair<AudioDeviceID, std::string>> system;
    // Kept among devices' IDs by Rebuild, and AudioHardwareSetProperty rejects unlisted IDs.
    AudioDeviceID defaultOutput = appkit::audio::kBuiltInOutput;
    // Incremented for each added output and not reset by Reset, so a removed output's ID is not
    // handed out again within the run.
    AudioDeviceID nextId = kFirstAddedOutput;
    // Empty until SetSystemOutputs; RefreshSystemOutputs copies it out before calling it.
    appkit::audio::SystemOutputs source;

    // A system entry carrying the built-in ID is skipped so the built-in output is listed once. If
    // the default is no longer listed it falls back to the built-in output: a default set to an
    // added output that RemoveOutputDevice then drops returns to kBuiltInOutput.
    void Rebuild() {
        devices = {{appkit::audio::kBuiltInOutput, appkit::audio::kBuiltInOutputName}};
        devices.insert(devices.end(), added.begin(), added.end());
        for (const auto& d : system) {
            if (d.first != appkit::audio::kBuiltInOutput) {
                devices.push_back(d);
            }
        }
        if (std::none_of(devices.begin(), devices.end(),
                         [&](const auto& d) { return d.first == defaultOutput; })) {
            defaultOutput = appkit::audio::kBuiltInOutput;
        }
    }
};

Hardware& TheHardware() {
    // Allocated once and never freed, so calls made while static objects are destroyed at exit
    // still find a live table.
    static Hardware& hardware = *new Hardware;
    return hardware;
}

// Reads the system's outputs afresh (outside the lock: the source may ask another process) and takes them.
void RefreshSystemOutputs(Hardware& h) {
    // The source is copied under the lock so a concurrent SetSystemOutputs cannot swap it
    // mid-call, and it is then called with the lock released.
    appkit::audio::SystemOutputs source;
    {
        std::lock_guard lock(h.mu);
        source = h.source;
    }
    std::vector<std::pair<AudioDeviceID, std::string>> system;
    // With no source the system list becomes empty, dropping outputs an earlier source reported.
    if (source) {
        system = source();
    }
    // Another thread may have refreshed in the meantime; whichever stores last wins.
    std::lock_guard lock(h.mu);
    h.system = std::move(system);
    h.Rebuild();
}

// The caller must hold h.mu.
bool Known(const Hardware& h, AudioDeviceID device) {
    return std::any_of(h.devices.begin(), h.devices.end(), [&](const auto& d) { return d.first == device; });
}

}  // namespace

OSStatus AudioHardwareGetPropertyInfo(AudioHardwarePropertyID property, UInt32* outSize, bool* outWritable) {
    Hardware& h = TheHardware();
    // Only the device-list query refreshes, so its size reflects the source's current outputs.
    if (property == kAudioHardwarePropertyDevices) {
        RefreshSystemOutputs(h);
    }
    std::lock_guard lock(h.mu);
    UInt32 size = 0;
    bool writable = false;
    if (property == kAudioHardwarePropertyDevices) {
        // The list can change again before the matching AudioHardwareGetProperty, which refreshes
        // once more and truncates to the room it is given.
        size = static_cast<UInt32>(h.devices.size() * sizeof(AudioDeviceID));
    } else if (property == kAudioHardwarePropertyDefaultOutputDevice) {
        size = sizeof(AudioDeviceID);
        // Only the default output can be changed, through AudioHardwareSetProperty.
        writable = true;
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    if (outSize != nullptr) {
        *outSize = size;
    }
    if (outWritable != nullptr) {
        *outWritable = writable;
    }
    return kAudioHardwareNoError;
}

OSStatus AudioHardwareGetProperty(AudioHardwarePropertyID property, UInt32* ioSize, void* outData) {
    if (ioSize == nullptr || outData == nullptr) {
        return kAudioHardwareBadPropertySizeError;
    }
    Hardware& h = TheHardware();
    // Refreshed for both properties, since a vanished default falls back to the built-in output
    // during Rebuild.
    RefreshSystemOutputs(h);
    std::lock_guard lock(h.mu);
    std::vector<AudioDeviceID> ids;
    if (property == kAudioHardwarePropertyDevices) {
        for (const auto& d : h.devices) {
            ids.push_back(d.first);
        }
    } else if (property == kAudioHardwarePropertyDefaultOutputDevice) {
        ids.push_back(h.defaultOutput);
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    // Only whole IDs count. With room for two IDs and three devices, the first two are copied and
    // *ioSize is set to two IDs' bytes. For the device list, room for fewer than one ID copies
    // nothing and still returns no error.
    const std::size_t room = *ioSize / sizeof(AudioDeviceID);
    if (property == kAudioHardwarePropertyDefaultOutputDevice && room < 1) {
        return kAudioHardwareBadPropertySizeError;
    }
    const std::size_t n = std::min(room, ids.size());
    std::memcpy(outData, ids.data(), n * sizeof(AudioDeviceID));
    *ioSize = static_cast<UInt32>(n * sizeof(AudioDeviceID));
    return kAudioHardwareNoError;
}

OSStatus AudioHardwareSetProperty(AudioHardwarePropertyID property, UInt32 size, const void* data) {
    if (property != kAudioHardwarePropertyDefaultOutputDevice) {
        return kAudioHardwareUnknownPropertyError;
    }
    // data must hold exactly one ID.
    if (size != sizeof(AudioDeviceID) || data == nullptr) {
        return kAudioHardwareBadPropertySizeError;
    }
    AudioDeviceID device = 0;
    std::memcpy(&device, data, sizeof(device));
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    // Checked against the list as last rebuilt, without refreshing from the source first.
    if (!Known(h, device)) {
        return kAudioHardwareBadDeviceError;
    }
    h.defaultOutput = device;
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceGetProperty(AudioDeviceID device, UInt32 /*channel*/, bool isInput,
                                AudioDevicePropertyID property, UInt32* ioSize, void* outData) {
    // Only output device names are answered; the channel argument is ignored.
    if (property != kAudioDevicePropertyDeviceName || isInput) {
        return kAudioHardwareUnknownPropertyError;
    }
    // At least one byte is needed for the terminating NUL.
    if (ioSize == nullptr || outData == nullptr || *ioSize == 0) {
        return kAudioHardwareBadPropertySizeError;
    }
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    const auto it =
        std::find_if(h.devices.begin(), h.devices.end(), [&](const auto& d) { return d.first == device; });
    if (it == h.devices.end()) {
        return kAudioHardwareBadDeviceError;
    }
    // The name is truncated to leave room for the NUL: a 12-character name with *ioSize 8 copies 7
    // characters, writes NUL at index 7 and leaves *ioSize at 8.
    const std::size_t n = std::min<std::size_t>(it->second.size(), *ioSize - 1);
    std::memcpy(outData, it->second.data(), n);
    static_cast<char*>(outData)[n] = '\0';
    *ioSize = static_cast<UInt32>(n + 1);
    return kAudioHardwareNoError;
}

namespace appkit::audio {

void SetSystemOutputs(SystemOutputs source) {
    Hardware& h = TheHardware();
    {
        std::lock_guard lock(h.mu);
        h.source = std::move(source);
    }
    // Refreshes at once so the table reflects the new source before returning.
    RefreshSystemOutputs(h);
}

AudioDeviceID AddOutputDevice(const std::string& name) {
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    const AudioDeviceID id = h.nextId++;
    h.added.emplace_back(id, name);
    h.Rebuild();
    return id;
}

void RemoveOutputDevice(AudioDeviceID device) {
    // The built-in output is never removed. An ID not in the added list, including a system
    // output's, leaves the table unchanged apart from the rebuild.
    if (device == kBuiltInOutput) {
        return;
    }
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    std::erase_if(h.added, [&](const auto& d) { return d.first == device; });
    h.Rebuild();
}

std::vector<std::pair<AudioDeviceID, std::string>> OutputDevices() {
    Hardware& h = TheHardware();
    RefreshSystemOutputs(h);
    std::lock_guard lock(h.mu);
    return h.devices;
}

AudioDeviceID DefaultOutput() {
    Hardware& h = TheHardware();
    RefreshSystemOutputs(h);
    std::lock_guard lock(h.mu);
    return h.defaultOutput;
}

// The source and nextId are kept.
void Reset() {
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    h.added.clear();
    h.system.clear();
    h.defaultOutput = kBuiltInOutput;
    h.Rebuild();
}

}  // namespace appkit::audio
