// Isochronous OUT transfers (audio to a server's device), sent once their frames are due by the frame
// counter, and the copy of one server's audio at a time (the audio master) into the audio-data queue.
// Isochronous IN is not carried: it completes at once with silence.

#include <algorithm>
#include <mutex>
#include <vector>

#include "iokit/kernel.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/isoc.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/transfers.h"
#include "kudsquillon/ui_events.h"
#include "protocol/lanvio_user_client.h"
#include "runtime/clock.h"

using kudsquillon::Ref;

namespace {

// One process-wide record of whose audio is forwarded. An ipv4 of 0 means no master yet, and
// activeMs is when the master last sent audio. mu guards both fields.
struct AudioMaster {
    std::mutex mu;
    std::uint32_t ipv4 = 0;      // gAudioMaster
    std::uint64_t activeMs = 0;  // gAudioMasterActiveTime_sec / _ns
};

AudioMaster& TheAudioMaster() {
    static AudioMaster master;
    return master;
}

// How far ahead of the frame counter a transfer may start: a start frame beyond that is taken as now plus
// this, so a wrong start frame never holds its thread (and its completion) for ever.
constexpr std::uint64_t kMaxIsocLeadFrames = 1000;

// A copy of one isochronous OUT request, captured by value into its thread. buffer and frames are
// the caller's pointers; the thread reads and updates what they point to until it calls the
// completion.
struct IsocJob {
    USBDeviceAddress address = 0;
    short endpoint = 0;
    IOUSBIsocCompletion completion{};
    UInt8 direction = kUSBOut;
    UInt64 frameStart = 0;
    IOMemoryDescriptor* buffer = nullptr;
    UInt32 frameCount = 0;
    IOUSBLowLatencyIsocFrame* frames = nullptr;
    UInt64 frameAtCall = 0;  // the frame counter when the transfer was asked for
};

// Every ending of a transfer thread goes through here. With no completion action, the status is
// dropped and only a warning is logged.
void CompleteJob(const IsocJob& job, IOReturn status) {
    if (job.completion.action == nullptr) {
        printd("isocOutTransferThread: Warning: no pHandler");
        return;
    }
    job.completion.action(job.completion.target, job.completion.parameter, status, job.frames);
}

// Whether this bus's server is (or now becomes) the one whose audio is forwarded.
bool TakeAudioMaster(std::uint32_t ipv4) {
    AudioMaster& m = TheAudioMaster();
    const std::uint64_t now = runtime::NowMs();
    std::lock_guard lock(m.mu);
    // Example: master A was last active at 10000. Server B calling at 10800 is refused, and at
    // 11001 it takes over. A master that keeps sending never loses the role, and the first server
    // to send while none is set takes it.
    if (m.ipv4 == 0 || (m.ipv4 != ipv4 && now - m.activeMs > 1000)) {
        m.ipv4 = ipv4;
        printd("Audio master = %08X", ipv4);
    }
    if (m.ipv4 != ipv4) {
        return false;
    }
    m.activeMs = now;
    return true;
}

void ForwardAudio(const IsocJob& job, const USBDevice& device, std::uint32_t ipv4) {
    if (job.buffer == nullptr || !TakeAudioMaster(ipv4)) {
        return;
    }
    // The buffer is copied in pieces of at most kAudioDataMaxPcm bytes. Each piece becomes its own
    // audio-data event, tagged with the server address and the device's output sample rate.
    std::vector<std::uint8_t> pcm(protocol::kAudioDataMaxPcm);
    const IOByteCount total = job.buffer->getLength();
    for (IOByteCount offset = 0; offset < total;) {
        const IOByteCount n =
            job.buffer->readBytes(offset, pcm.data(), std::min<IOByteCount>(pcm.size(), total - offset));
        // A read that returns nothing ends the copy, so a buffer shorter than getLength reports
        // cannot loop for ever.
        if (n == 0) {
            break;
        }
        addEventToUiAudioDataList(
            LANVIO_EVENT_AUDIO_DATA,
            protocol::EncodeAudioDataPayload(ipv4, device.audioOutSampleRate, std::span(pcm.data(), n)));
        offset += n;
    }
}

}  // namespace

namespace kudsquillon {

std::uint32_t AudioMasterIpv4() {
    AudioMaster& m = TheAudioMaster();
    std::lock_guard lock(m.mu);
    return m.ipv4;
}

// Clearing both fields lets the next server that sends audio take the role at once, without the
// one-second wait.
void ResetAudioMaster() {
    AudioMaster& m = TheAudioMaster();
    std::lock_guard lock(m.mu);
    m.ipv4 = 0;
    m.activeMs = 0;
}

// Splits the frames into messages of at most kMaxIsocFramesPerMessage frames each, reading each
// frame's bytes from the buffer in order. The running offset carries across messages, so the last
// message takes whatever frames remain. Returns 0 when every message was sent and -1 otherwise.
int sendIsocOut(TcpBus& bus, int devNO, int endpoint, IOMemoryDescriptor* buffer,
                std::span<IOUSBLowLatencyIsocFrame> frames) {
    if (buffer == nullptr) {
        printd("\nERROR! sendIsocOut bufferMemDesc NULL");
        return -1;
    }
    if (frames.empty()) {
        return 0;
    }
    // The first frame's requested size is sent as the nominal frame size of every message.
    const std::uint32_t nominal = frames.front().frReqCount;
    IOByteCount offset = 0;
    for (std::size_t first = 0; first < frames.size(); first += protocol::kMaxIsocFramesPerMessage) {
        const std::size_t count =
            std::min<std::size_t>(protocol::kMaxIsocFramesPerMessage, frames.size() - first);
        // Each message's buffer holds its own frames only.
        std::vector<std::vector<std::uint8_t>> data(count);
        protocol::UrbIsocOut message;
        message.devNO = static_cast<std::uint8_t>(devNO);
        message.endpoint = static_cast<std::uint8_t>(endpoint);
        message.nominalFrameSize = nominal;
        message.frameCount = static_cast<std::uint32_t>(count);
        for (std::size_t i = 0; i < count; ++i) {
            IOUSBLowLatencyIsocFrame& frame = frames[first + i];
            data[i].resize(frame.frReqCount);
            IOByteCount got = buffer->readBytes(offset, data[i].data(), frame.frReqCount);
            // A short read gets one more try, which picks up the rest at the offset where the
            // first read stopped.
            if (got < frame.frReqCount) {
                const IOByteCount again =
                    buffer->readBytes(offset + got, data[i].data() + got, frame.frReqCount - got);
                printd("\tread again packetLen:%u ret:%u i:%u offset:%u", frame.frReqCount,
                       static_cast<unsigned>(got), static_cast<unsigned>(first + i),
                       static_cast<unsigned>(offset));
                got += again;
            }
            if (got < frame.frReqCount) {
                return -1;  // the lengths were checked against the buffer; nothing short is ever sent
            }
            offset += got;
            // Each frame's result is set as it is packed, before its message is sent.
            frame.frActCount = frame.frReqCount;
            frame.frStatus = kIOReturnSuccess;
            message.frames[i] = data[i];
        }
        // A failed send returns at once, and later frames are not sent.
        const int sent = bus.sendUrb(message);
        if (sent != 0) {
            printd("TcpBus::sendIsocOut: tcp write bytes ret %d outputSize %u", sent,
                   static_cast<unsigned>(offset));
            return -1;
        }
    }
    return 0;
}

}  // namespace kudsquillon

namespace {

// Runs on its own driver thread, one per transfer. It looks the device up again by address, waits
// until the frame counter passes the transfer's last frame, forwards audio if it applies, and
// sends. Every path ends in exactly one call to the completion.
void isocOutTransferThread(const IsocJob& job) {
    kudsquillon::AddressedDevice found = kudsquillon::FindByAddress(job.address);
    if (!found.bus) {
        printd("no bus %d!!", job.address);
        CompleteJob(job, kIOUSBLinkErr);
        return;
    }
    if (!found.device) {
        printd("no device %d!!", job.address);
        CompleteJob(job, kIOUSBLinkErr);
        return;
    }
    // Example: frameAtCall 5000, frameCount 10 and frameStart 8000 give a due frame of 8010. That
    // exceeds 5000+1000+10 = 6010, so due is cut to 6010.
    std::uint64_t due = job.frameStart + job.frameCount;
    if (due > job.frameAtCall + kMaxIsocLeadFrames + job.frameCount) {
        printd("isocOutTransferThread: start frame %llu far ahead of %llu",
               static_cast<unsigned long long>(job.frameStart),
               static_cast<unsigned long long>(job.frameAtCall));
        due = job.frameAtCall + kMaxIsocLeadFrames + job.frameCount;
    }
    // The frame counter has millisecond resolution; a finer step would only spin.
    while (gFakeFrameNumber.load() < due) {
        // A detach or module termination during the wait completes the transfer with kIOUSBLinkErr
        // instead of waiting on.
        if (found.device->detached() || gModuleTerminate.load()) {
            printd("lanvioController:UIMCreateIsochTransfer device terminate!");
            CompleteJob(job, kIOUSBLinkErr);
            return;
        }
        IOSleep(1);
    }
    // The loop body does not run when the frames are already due, so the detach is checked here as
    // well.
    if (found.device->detached()) {
        printd("lanvioController:UIMCreateIsochTransfer device terminate!");
        CompleteJob(job, kIOUSBLinkErr);
        return;
    }
    // Audio is forwarded before the send, and only for devices that isUsbAudio accepts. The send
    // happens whether or not this bus's server is the audio master.
    if (isUsbAudio(*found.device)) {
        ForwardAudio(job, *found.device, found.bus->ipv4());
    }
    const int sent = kudsquillon::sendIsocOut(*found.bus, found.devNO, job.endpoint, job.buffer,
                                              std::span(job.frames, job.frameCount));
    CompleteJob(job, sent == 0 ? kIOReturnSuccess : kIOUSBLinkErr);
}

}  // namespace

// Unpacks the command into the long form below. The update frequency is passed along, but that
// form ignores it.
IOReturn qn_uds_lanvio_controller::UIMCreateIsochTransfer(IOUSBIsocCommand* command) {
    if (command == nullptr) {
        return kIOReturnBadArgument;
    }
    return UIMCreateIsochTransfer(static_cast<short>(command->GetAddress()), command->GetEndpoint(),
                                  command->GetCompletion(), command->GetDirection(), command->GetStartFrame(),
                                  command->GetBuffer(), command->GetNumFrames(), command->GetFrameList(),
                                  command->GetUpdateFrequency());
}

IOReturn qn_uds_lanvio_controller::UIMCreateIsochTransfer(short functionAddress, short endpointNumber,
                                                          IOUSBIsocCompletion completion, UInt8 direction,
                                                          UInt64 frameStart, IOMemoryDescriptor* pBuffer,
                                                          UInt32 frameCount,
                                                          IOUSBLowLatencyIsocFrame* pFrames,
                                                          UInt32 /*updateFrequency*/) {
    const auto address = static_cast<USBDeviceAddress>(functionAddress);
    kudsquillon::AddressedDevice found = kudsquillon::FindByAddress(address);
    if (!found.device) {
        return kIOUSBLinkErr;
    }
    if (found.device->detached()) {
        printd("lanvioController:UIMCreateIsochTransfer device terminate!");
        return kIOUSBLinkErr;
    }
    // IN is answered at once on the caller's thread. The whole buffer is zeroed, and the
    // completion gets success with the frame list as given.
    if (direction == kUSBIn) {
        printd("UIMCreateIsochTransfer not support isoc in");
        if (pBuffer != nullptr) {
            const std::vector<std::uint8_t> silence(pBuffer->getLength());
            pBuffer->writeBytes(0, silence.data(), silence.size());
        }
        if (completion.action != nullptr) {
            completion.action(completion.target, completion.parameter, kIOReturnSuccess, pFrames);
        }
        return kIOReturnSuccess;
    }
    // Bad counts are refused before any thread starts, so the call fails synchronously and the
    // completion is never called.
    if (frameCount < 1 || frameCount > 1000) {
        printd("UIMCreateIsochTransfer bad frameCount: %u", frameCount);
        return kIOReturnBadArgument;
    }
    if (pFrames == nullptr) {
        return kIOReturnBadArgument;
    }
    // Frames are read from the buffer one after another: together they must lie within it, and each must
    // fit what the wire carries for one frame.
    std::uint64_t total = 0;
    // The sum is kept in 64 bits. Example: ten frames of 192 bytes need a buffer of at least 1920
    // bytes.
    for (UInt32 i = 0; i < frameCount; ++i) {
        if (pFrames[i].frReqCount > protocol::kMaxIsocFrameLength) {
            printd("UIMCreateIsochTransfer frame %u length %u too long", i, pFrames[i].frReqCount);
            return kIOReturnBadArgument;
        }
        total += pFrames[i].frReqCount;
    }
    if (pBuffer == nullptr || total > pBuffer->getLength()) {
        printd("UIMCreateIsochTransfer frames %llu bytes, buffer %u", static_cast<unsigned long long>(total),
               pBuffer != nullptr ? static_cast<unsigned>(pBuffer->getLength()) : 0u);
        return kIOReturnBadArgument;
    }
    // The counter is read now so that the thread can cap a start frame lying too far beyond the
    // time of the request.
    const IsocJob job{address, endpointNumber,         completion, direction, frameStart, pBuffer, frameCount,
                      pFrames, gFakeFrameNumber.load()};
    // The job is captured by value, so it outlives this call. If the thread cannot start, the
    // completion is never called and the caller gets kIOReturnNoMemory.
    if (!kudsquillon::StartDriverThread("isocOutTransferThread", [job] { isocOutTransferThread(job); })) {
        return kIOReturnNoMemory;
    }
    return kIOReturnSuccess;
}

// Isochronous endpoints keep no state here: creating one only logs and succeeds.
IOReturn qn_uds_lanvio_controller::UIMCreateIsochEndpoint(short /*functionAddress*/, short endpointNumber,
                                                          UInt32 /*maxPacketSize*/, UInt8 direction,
                                                          USBDeviceAddress /*highSpeedHub*/,
                                                          int /*highSpeedPort*/, UInt8 /*interval*/) {
    printd("lanvioController:UIMCreateIsochEndpoint endpointNumber:%02X direction:%02X", endpointNumber,
           direction);
    return kIOReturnSuccess;
}
