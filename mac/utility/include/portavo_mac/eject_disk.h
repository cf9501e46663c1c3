#pragma once
// The disk eject that every release of a storage device of this Mac goes through: the media registry (the
// disks of USB devices, with the vendor, product and serial of the device each lies on), and the disk utility
// run with an argument vector.

#include <functional>
#include <string>
#include <vector>

// One media object of the registry: a disk or a partition, and the USB device above it.
struct MediaObject {
    std::string bsdName;
    bool open = false;  // mounted
    bool onUsbDevice = false;
    bool hasIds = false;  // idVendor, idProduct and USB Serial Number were all found
    unsigned vendorId = 0;
    unsigned productId = 0;
    std::string serial;
};

// The system's side: the media objects (by default the kernel host's media registry), and the disk utility's
// run (by default the program of DiskUtilPath). Tests put their own in place.
struct DiskSystem {
    std::function<std::vector<MediaObject>()> media;
    // Runs the disk utility with `verb` and `bsdName` as its two arguments; true when it exited with 0.
    std::function<bool(const std::string& verb, const std::string& bsdName)> run;
};
void SetDiskSystem(DiskSystem system);

// The disk utility: PORTAVO_MAC_DISKUTIL when set, else "/usr/sbin/diskutil", or on a system without it the
// "diskutil" beside this program.
std::string DiskUtilPath();
// Runs the disk utility; a BSD name that is not "disk<N>" or "disk<N>s<M>" runs nothing and fails.
bool DiskUtil(const std::string& verb, const std::string& bsdName);
bool IsDiskBsdName(const std::string& bsdName);

// 0: every matching disk is unmounted or none was mounted; -1: a matching mounted disk would not unmount;
// -2: no disk of this device.
int EjectDisk(const std::string& vid, const std::string& pid, const std::string& serial);
