#pragma once
// The audio side of the kernel stand-in: the output devices the system's audio driver makes for USB audio
// devices. When a USB device with an audio-streaming interface is registered, the layer registers one
// IOAudioDevice below it whose name is the device's product string as the device gives it (the
// "USB Product Name" its descriptors carry) and whose ID is new; it leaves with the device.
//
// Client programs list the outputs through IOKitLib (iokit::CopyAudioOutputs); the system's default output
// is the client's own (the audio stand-in of platform/appkit).

#include <vector>

#include "iokit/IOService.h"
#include "protocol/user_client_transport.h"

class IOUSBDevice;

class IOAudioDevice : public IOService {
    OSDeclareDefaultStructors(IOAudioDevice);
};

namespace iokit {

// The audio outputs' IDs start here: 1 is the computer's built-in output.
inline constexpr std::uint32_t kFirstUsbAudioOutput = 2;

// Starts making the outputs of USB audio devices as they are registered; Stop takes every one away.
void StartAudioLayer();
void StopAudioLayer();

// Makes the output of `device` now, on the calling thread (what the layer does for each registered USB audio
// device); false when it is no audio device or has its output already.
bool PublishAudioOutputOf(IOUSBDevice* device);

// The outputs of the devices that are still there, in the order they came.
std::vector<protocol::AudioOutputRecord> CollectAudioOutputs();

}  // namespace iokit
