// diskutil: unmounts or ejects a disk of the kernel host's media registry, as the system's disk utility does
// for portavo-mac. Usage: "diskutil unmountDisk|eject disk<N>[s<M>]". Exit status 0 when done, 1 when the
// disk is unknown, in use or the host cannot be reached, 2 for a wrong argument.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "iokit/IOKitLib.h"
#include "portavo_mac/eject_disk.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "unmountDisk" && std::string_view(argv[1]) != "eject") ||
        !IsDiskBsdName(argv[2])) {
        std::fprintf(stderr, "usage: diskutil unmountDisk|eject disk<N>[s<M>]\n");
        return 2;
    }
    const std::string name = argv[2];
    std::vector<protocol::MediaRecord> media;
    // Ejecting a disk of a device server's device unmounts it; the device itself leaves with its release.
    if (const kern_return_t kr = iokit::CopyMediaRecords(media, name); kr != KERN_SUCCESS) {
        if (kr == kIOReturnBusy) {
            std::fprintf(stderr, "%s of %s failed: a program has a file open on it\n", argv[1], name.c_str());
        } else {
            std::fprintf(stderr, "%s of %s failed (0x%08x)\n", argv[1], name.c_str(),
                         static_cast<unsigned>(kr));
        }
        return 1;
    }
    std::printf("%s %s done\n", argv[1], name.c_str());
    return 0;
}
