// The registry file format: a text a user or a damaged disk may have left in the registry folder. It stops
// the run when a text that loads does not come back the same after its own dump is loaded again (what is
// written must read back as it was), or when a text that fails to load still changed the store.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "win/registry_store.h"

using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;
using win::RegistryStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    RegistryStore store;
    const std::string emptyUser = store.DumpText(HKEY_CURRENT_USER);
    const std::string emptyMachine = store.DumpText(HKEY_LOCAL_MACHINE);
    std::string error;
    if (!store.LoadText(text, &error)) {
        FUZZ_CHECK(!error.empty(), "a refused text without a reason");
        FUZZ_CHECK(store.DumpText(HKEY_CURRENT_USER) == emptyUser &&
                       store.DumpText(HKEY_LOCAL_MACHINE) == emptyMachine,
                   "a refused text changed the store");
        return 0;
    }
    const std::string user = store.DumpText(HKEY_CURRENT_USER);
    const std::string machine = store.DumpText(HKEY_LOCAL_MACHINE);

    RegistryStore again;
    FUZZ_CHECK(again.LoadText(user, &error), "a dump does not load");
    FUZZ_CHECK(again.LoadText(machine, &error), "a dump does not load");
    FUZZ_CHECK(again.DumpText(HKEY_CURRENT_USER) == user, "a dump reads back otherwise");
    FUZZ_CHECK(again.DumpText(HKEY_LOCAL_MACHINE) == machine, "a dump reads back otherwise");
    return 0;
}
