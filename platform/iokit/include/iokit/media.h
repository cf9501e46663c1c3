#pragma once
// The storage side of the kernel stand-in: the disks of USB mass-storage devices, as the system's disk driver
// would publish them. When a USB device with a bulk-only mass-storage interface is registered, the media
// layer reads its first block over that interface and registers an IOMedia object for the whole disk
// ("disk<N>") below the device, and one per partition of its partition table ("disk<N>s<M>"). Each holds
// "BSD Name", "Whole" and "Open" (a mounted file system: every readable disk is mounted when it comes).
//
// Client programs read the registry through IOKitLib (iokit::CopyMediaRecords); the disk utility's unmount
// closes a media object (UnmountDisk), unless a program has a file open on the disk (BeginDiskUse). Media
// objects of a terminated device leave the registry with it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "iokit/IOService.h"
#include "protocol/user_client_transport.h"

class IOUSBDevice;

class IOMedia : public IOService {
    OSDeclareDefaultStructors(IOMedia);
};

namespace iokit {

// One media object as a client program sees it, with the USB device it lies on.
using MediaRecord = protocol::MediaRecord;

// The partitions of a disk whose first block is `block0`: the numbers (1 to 4) of the used entries of its
// partition table; empty when the block holds no table.
std::vector<int> PartitionsOfFirstBlock(std::span<const std::uint8_t> block0);

// Starts publishing the disks of mass-storage devices as they are registered; Stop ends every probe under
// way and takes every media object out of the registry.
void StartMediaLayer();
void StopMediaLayer();

// The registered media objects, in the order they came, each with the device above it.
std::vector<MediaRecord> CollectMedia();
// Unmounts the disk of the media object `bsdName`: every file system on it is closed. kIOReturnNotFound when
// there is no such object, kIOReturnBusy (nothing changes) while a program uses a file system of the disk.
IOReturn UnmountDisk(const std::string& bsdName);
// A program opens a file on the mounted file system of `bsdName` (kIOReturnNotFound: no such object,
// kIOReturnNotOpen: not mounted), and closes it again; each begin is ended once.
IOReturn BeginDiskUse(const std::string& bsdName);
void EndDiskUse(const std::string& bsdName);

// Publishes the disks of `device` now, on the calling thread (what the layer does for each registered
// mass-storage device); answers the BSD names it registered.
std::vector<std::string> PublishDisksOf(IOUSBDevice* device);

}  // namespace iokit
