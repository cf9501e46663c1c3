#include "runtime/net_guard.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace runtime {

bool BroadcastAllowed() {
#if defined(PORTAVO_TEST_GUARDS) && PORTAVO_TEST_GUARDS
    // Inside tools/netsandbox the process sits in a network namespace other than the one the sandbox was made
    // from; the flag alone is not trusted, since an inherited environment would carry it out of the sandbox.
    const char* flag = std::getenv("PORTAVO_NETSANDBOX");
    const char* outer = std::getenv("PORTAVO_OUTER_NETNS");
    if (flag == nullptr || std::string_view(flag) != "1" || outer == nullptr || *outer == '\0') {
        return false;
    }
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) {
        return false;
    }
    return std::to_string(st.st_ino) != outer;
#else
    return true;
#endif
}

}  // namespace runtime
