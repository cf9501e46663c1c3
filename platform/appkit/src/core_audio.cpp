#include "appkit/core_audio.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

struct Hardware {
    std::mutex mu;
    std::vector<std::pair<AudioDeviceID, std::string>> devices{
        {appkit::audio::kBuiltInOutput, appkit::audio::kBuiltInOutputName}};
    AudioDeviceID defaultOutput = appkit::audio::kBuiltInOutput;
    AudioDeviceID nextId = appkit::audio::kBuiltInOutput + 1;
};

Hardware& TheHardware() {
    static Hardware& hardware = *new Hardware;
    return hardware;
}

bool Known(const Hardware& h, AudioDeviceID device) {
    return std::any_of(h.devices.begin(), h.devices.end(), [&](const auto& d) { return d.first == device; });
}

}  // namespace

OSStatus AudioHardwareGetPropertyInfo(AudioHardwarePropertyID property, UInt32* outSize, bool* outWritable) {
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    UInt32 size = 0;
    bool writable = false;
    if (property == kAudioHardwarePropertyDevices) {
        size = static_cast<UInt32>(h.devices.size() * sizeof(AudioDeviceID));
    } else if (property == kAudioHardwarePropertyDefaultOutputDevice) {
        size = sizeof(AudioDeviceID);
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
    if (size != sizeof(AudioDeviceID) || data == nullptr) {
        return kAudioHardwareBadPropertySizeError;
    }
    AudioDeviceID device = 0;
    std::memcpy(&device, data, sizeof(device));
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    if (!Known(h, device)) {
        return kAudioHardwareBadDeviceError;
    }
    h.defaultOutput = device;
    return kAudioHardwareNoError;
}

OSStatus AudioDeviceGetProperty(AudioDeviceID device, UInt32 /*channel*/, bool isInput,
                                AudioDevicePropertyID property, UInt32* ioSize, void* outData) {
    if (property != kAudioDevicePropertyDeviceName || isInput) {
        return kAudioHardwareUnknownPropertyError;
    }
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
    const std::size_t n = std::min<std::size_t>(it->second.size(), *ioSize - 1);
    std::memcpy(outData, it->second.data(), n);
    static_cast<char*>(outData)[n] = '\0';
    *ioSize = static_cast<UInt32>(n + 1);
    return kAudioHardwareNoError;
}

namespace appkit::audio {

AudioDeviceID AddOutputDevice(const std::string& name) {
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    const AudioDeviceID id = h.nextId++;
    h.devices.emplace_back(id, name);
    return id;
}

void RemoveOutputDevice(AudioDeviceID device) {
    if (device == kBuiltInOutput) {
        return;
    }
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    std::erase_if(h.devices, [&](const auto& d) { return d.first == device; });
    if (h.defaultOutput == device) {
        h.defaultOutput = kBuiltInOutput;
    }
}

std::vector<std::pair<AudioDeviceID, std::string>> OutputDevices() {
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    return h.devices;
}

AudioDeviceID DefaultOutput() {
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    return h.defaultOutput;
}

void Reset() {
    Hardware& h = TheHardware();
    std::lock_guard lock(h.mu);
    h.devices = {{kBuiltInOutput, kBuiltInOutputName}};
    h.defaultOutput = kBuiltInOutput;
}

}  // namespace appkit::audio
