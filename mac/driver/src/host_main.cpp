// The kernel host with the driver loaded: runs the controller until told to stop, then stops it in order and
// reports whether any thread or socket was left behind.

#include "iokit/host.h"
#include "kudsquillon/controller.h"

int main() {
    iokit::HostOptions options;
    options.create = []() -> IOService* { return OSTypeAlloc(qn_uds_lanvio_controller); };
    return iokit::RunKernelHost(std::move(options));
}
