#pragma once
// Isochronous OUT messages and the audio master (the server whose audio goes into the audio-data queue).

#include <cstdint>
#include <span>

#include "iokit/usb_controller.h"
#include "kudsquillon/tcp_bus.h"

namespace kudsquillon {

// Sends the frames in messages of at most 10 frames, each frame's data read from `buffer` at a running
// offset; every frame's actual length becomes its requested length and its status 0. 0 sent, -1 failure.
int sendIsocOut(TcpBus& bus, int devNO, int endpoint, IOMemoryDescriptor* buffer,
                std::span<IOUSBLowLatencyIsocFrame> frames);

// The server whose audio is forwarded (0 before the first audio), and its reset for tests.
std::uint32_t AudioMasterIpv4();
void ResetAudioMaster();

}  // namespace kudsquillon
