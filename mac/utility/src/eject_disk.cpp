/*
 * Finds the disks of one USB device by vendor id, product id and serial, then unmounts and ejects
 * each open one through the system disk utility. Both the disk list and the utility run come from
 * a process-wide DiskSystem; any member set through SetDiskSystem replaces the registry read or
 * the child process. Each caller copies that DiskSystem under a mutex before using it, so a
 * replacement never changes mid-call. DiskUtil only accepts a BSD name such as disk2 or disk2s1.
 * EjectDisk folds the per-disk outcomes into one result: -2 when nothing matched, -1 when a disk
 * stayed mounted, 0 otherwise.
 */
#include "portavo_mac/eject_disk.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <system_error>

#include "iokit/IOKitLib.h"
#include "portavo_mac/lanvio.h"
#include "runtime/process.h"
#include "runtime/trace.h"

namespace {

constexpr const char* kSystemDiskUtil = "/usr/sbin/diskutil";

std::mutex& SystemMutex() {
    // Heap-allocated and never freed, so the mutex outlives every static destructor.
    static std::mutex& mu = *new std::mutex;
    return mu;
}

DiskSystem& System() {
    static DiskSystem& system = *new DiskSystem;
    return system;
}

// Masks to the low 16 bits and prints four zero-padded lowercase hex digits: 0x1a2b gives "1a2b",
// 0x5 gives "0005" and 0x12345 gives "2345".
std::string Hex4(unsigned id) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04x", id & 0xffff);
    return text;
}

// The media objects of the kernel host's registry.
std::vector<MediaObject> RegistryMedia() {
    std::vector<protocol::MediaRecord> records;
    // A failed registry read yields an empty list, which EjectDisk then reports as -2, no device
    // found.
    if (const kern_return_t kr = iokit::CopyMediaRecords(records); kr != KERN_SUCCESS) {
        ::DebugLog("[EjectDisk] media registry not read: " + std::to_string(kr));
        return {};
    }
    std::vector<MediaObject> media;
    for (const protocol::MediaRecord& r : records) {
        media.push_back(
            MediaObject{r.bsdName, r.open, r.onUsbDevice, r.hasIds, r.vendorId, r.productId, r.serial});
    }
    return media;
}

}  // namespace

void SetDiskSystem(DiskSystem system) {
    std::lock_guard<std::mutex> lock(SystemMutex());
    System() = std::move(system);
}

std::string DiskUtilPath() {
    // An absolute path in the environment wins; a relative or empty value is ignored and the
    // search goes on.
    if (const char* path = std::getenv("PORTAVO_MAC_DISKUTIL"); path != nullptr && *path == '/') {
        return path;
    }
    // The disk utility of this system stands beside the program when the system has none of its own.
    std::error_code ec;
    // The error_code overloads keep a failed lookup from throwing; on error, exists reports false.
    if (!std::filesystem::exists(kSystemDiskUtil, ec)) {
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec && std::filesystem::exists(self.parent_path() / "diskutil", ec)) {
            return self.parent_path() / "diskutil";
        }
    }
    return kSystemDiskUtil;
}

bool IsDiskBsdName(const std::string& bsdName) {
    // The whole name must match: disk2 and disk2s1 pass, while disk2s, /dev/disk2 or a name with
    // spaces fail, so only a bare disk name reaches the utility's arguments.
    static const std::regex pattern("disk[0-9]+(s[0-9]+)?");
    return std::regex_match(bsdName, pattern);
}

bool DiskUtil(const std::string& verb, const std::string& bsdName) {
    if (!IsDiskBsdName(bsdName)) {
        ::DebugLog("[EjectDisk] refused BSD name " + bsdName);
        return false;
    }
    // Copied under the lock and used after it is released, so neither a hook nor a long child run
    // holds the mutex.
    DiskSystem system;
    {
        std::lock_guard<std::mutex> lock(SystemMutex());
        system = System();
    }
    // A set run member replaces the child process entirely and gets the same verb and name.
    if (system.run) {
        return system.run(verb, bsdName);
    }
    std::error_code error;
    const std::string path = DiskUtilPath();
    // argv[0] is the path itself, followed by the verb and the name, e.g. {path, "eject",
    // "disk3"}.
    runtime::ChildProcess child = runtime::ChildProcess::Start(path, {path, verb, bsdName}, error);
    if (!child.Valid()) {
        return false;
    }
    const int status = child.Wait();
    // A negative wait status counts as failure, as does any nonzero exit code.
    return status >= 0 && runtime::ExitCodeOf(status) == 0;
}

int EjectDisk(const std::string& vid, const std::string& pid, const std::string& serial) {
    DiskSystem system;
    {
        std::lock_guard<std::mutex> lock(SystemMutex());
        system = System();
    }
    const std::vector<MediaObject> media = system.media ? system.media() : RegistryMedia();
    bool found = false;
    bool failed = false;
    for (const MediaObject& m : media) {
        // Media on other buses are skipped before logging, so only USB disks appear in the trace.
        if (!m.onUsbDevice) {
            continue;
        }
        ::DebugLog("[EjectDisk] BSD Name: " + m.bsdName);
        // Ids are compared as four-digit hex text ignoring case, so vid "1A2B" matches vendorId
        // 0x1a2b; a medium without ids never matches.
        if (!m.hasIds || !EqualsIgnoringCase(Hex4(m.vendorId), vid) ||
            !EqualsIgnoringCase(Hex4(m.productId), pid) || !EqualsIgnoringCase(m.serial, serial)) {
            continue;
        }
        found = true;
        // A matching medium that is not open still counts as found but needs no unmount, so a
        // device whose media are all closed gives 0.
        if (!m.open) {
            continue;
        }
        if (DiskUtil("unmountDisk", m.bsdName)) {
            // The eject's own result is not checked; only the unmount decides whether this disk
            // fails.
            DiskUtil("eject", m.bsdName);
        } else {
            // Any disk or partition that stays mounted makes the answer -1 and the user is asked, even when
            // another (a whole disk that is not open itself) needed nothing: that alone must not let a busy
            // partition be released without a word.
            failed = true;
        }
    }
    if (!found) {
        return -2;
    }
    return failed ? -1 : 0;
}
