#pragma once
// The system's audio hardware as the Mac utility uses it: the list of audio devices, each device's name, and
// the default output device, read and set through property calls by four-character codes. The devices are
// this computer's built-in output and the USB audio devices it has: those of the system's USB family (a
// source the program sets, read afresh by each read of the device list) and any added here; when the
// default output leaves, the built-in output becomes the default again, as the system does.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using AudioDeviceID = std::uint32_t;
using AudioHardwarePropertyID = std::uint32_t;
using AudioDevicePropertyID = std::uint32_t;

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = 0x77686F3F;  // 'who?'
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = 0x2173697A;  // '!siz'
inline constexpr OSStatus kAudioHardwareBadDeviceError = 0x21646576;        // '!dev'

inline constexpr AudioHardwarePropertyID kAudioHardwarePropertyDevices = 0x64657623;              // 'dev#'
inline constexpr AudioHardwarePropertyID kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574;  // 'dOut'
inline constexpr AudioDevicePropertyID kAudioDevicePropertyDeviceName = 0x6C6E616D;               // 'lnam'

// 'dev#': the device IDs (4 bytes each; *ioSize in: the room, out: the bytes written); 'dOut': one ID.
OSStatus AudioHardwareGetPropertyInfo(AudioHardwarePropertyID property, UInt32* outSize, bool* outWritable);
OSStatus AudioHardwareGetProperty(AudioHardwarePropertyID property, UInt32* ioSize, void* outData);
// 'dOut' only: makes the output device of the 4-byte ID the default.
OSStatus AudioHardwareSetProperty(AudioHardwarePropertyID property, UInt32 size, const void* data);
// 'lnam' of a device's output side (isInput false): its name as NUL-terminated text, cut to *ioSize - 1.
OSStatus AudioDeviceGetProperty(AudioDeviceID device, UInt32 channel, bool isInput,
                                AudioDevicePropertyID property, UInt32* ioSize, void* outData);

namespace appkit::audio {

inline constexpr AudioDeviceID kBuiltInOutput = 1;
inline constexpr const char* kBuiltInOutputName = "Built-in Output";

// The outputs of the system's USB audio devices, by ID (never kBuiltInOutput) and name; an empty function
// (the default) stands for a system without any.
using SystemOutputs = std::function<std::vector<std::pair<AudioDeviceID, std::string>>()>;
void SetSystemOutputs(SystemOutputs source);

// A USB audio device comes (its output gets a new ID) and goes.
AudioDeviceID AddOutputDevice(const std::string& name);
void RemoveOutputDevice(AudioDeviceID device);
// The devices in the system's order, and the default output.
std::vector<std::pair<AudioDeviceID, std::string>> OutputDevices();
AudioDeviceID DefaultOutput();
// Back to the built-in output alone (the source of system outputs stays).
void Reset();

}  // namespace appkit::audio
