#pragma once
// Test settings of the Windows stand-ins: each holds while its object lives and restores what was there
// before.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win/ip_helper.h"
#include "win/types.h"

namespace win::testing {

// One adapter of a fixture. It answers both the adapter list and the interface table.
struct FixtureAdapter {
    std::string name;
    std::string description;
    UINT type = MIB_IF_TYPE_ETHERNET;
    std::vector<BYTE> address;           // hardware address, at most 8 bytes
    std::vector<std::string> addresses;  // IPv4 texts in order; none lists "0.0.0.0"
    DWORD operStatus = MIB_IF_OPER_STATUS_OPERATIONAL;
};

// Replaces this computer's adapters, in GetAdaptersInfo and GetIfTable, with `adapters` (none: the computer
// has no adapter). Sockets are not affected: they still bind and send on the real ones.
class ScopedAdapters {
  public:
    explicit ScopedAdapters(std::vector<FixtureAdapter> adapters);
    ~ScopedAdapters();
    ScopedAdapters(const ScopedAdapters&) = delete;
    ScopedAdapters& operator=(const ScopedAdapters&) = delete;

  private:
    std::optional<std::vector<FixtureAdapter>> previous_;
};

// What GetComputerNameA and gethostname answer: `name` as it is, or (nullopt) a refusal.
class ScopedComputerName {
  public:
    explicit ScopedComputerName(std::optional<std::string> name);
    ~ScopedComputerName();
    ScopedComputerName(const ScopedComputerName&) = delete;
    ScopedComputerName& operator=(const ScopedComputerName&) = delete;

  private:
    std::optional<std::optional<std::string>> previous_;
};

// What GetVersionExA answers. Each record size can be refused on its own.
struct VersionAnswer {
    DWORD major = 6;
    DWORD minor = 2;
    bool extendedAnswered = true;  // the 156-byte record
    bool basicAnswered = true;     // the 148-byte record

    static VersionAnswer Of(DWORD major, DWORD minor) { return VersionAnswer{major, minor, true, true}; }
    static VersionAnswer BasicOnly(DWORD major, DWORD minor) {
        return VersionAnswer{major, minor, false, true};
    }
    static VersionAnswer Refused() { return VersionAnswer{0, 0, false, false}; }
};

class ScopedVersionAnswer {
  public:
    explicit ScopedVersionAnswer(VersionAnswer answer);
    ~ScopedVersionAnswer();
    ScopedVersionAnswer(const ScopedVersionAnswer&) = delete;
    ScopedVersionAnswer& operator=(const ScopedVersionAnswer&) = delete;

  private:
    std::optional<VersionAnswer> previous_;
};

// Every send and sendto fails with `wsaError` while this lives (nothing is sent).
class ScopedSendFailure {
  public:
    explicit ScopedSendFailure(int wsaError);
    ~ScopedSendFailure();
    ScopedSendFailure(const ScopedSendFailure&) = delete;
    ScopedSendFailure& operator=(const ScopedSendFailure&) = delete;

  private:
    std::optional<int> previous_;
};

// The next `count` binds to `port` fail with WSAEADDRINUSE, nothing bound: as when another program held the
// port at that moment and has let it go before anyone looks (the UDP table shows nobody on it).
class ScopedPortTakenAtBind {
  public:
    ScopedPortTakenAtBind(unsigned short port, int count);
    ~ScopedPortTakenAtBind();
    ScopedPortTakenAtBind(const ScopedPortTakenAtBind&) = delete;
    ScopedPortTakenAtBind& operator=(const ScopedPortTakenAtBind&) = delete;

  private:
    std::optional<std::pair<unsigned short, int>> previous_;
};

}  // namespace win::testing

namespace win::testing {

// The machine a program sees through IsWow64Process and GetProcAddress: the system's width, the running
// program's width, and whether the system is new enough to export IsWow64Process. By default: this
// computer's kernel and this program's build.
struct MachineAnswer {
    int systemBits = 64;
    int programBits = 64;
    bool exportsIsWow64Process = true;
};

class ScopedMachine {
  public:
    explicit ScopedMachine(MachineAnswer answer);
    ~ScopedMachine();
    ScopedMachine(const ScopedMachine&) = delete;
    ScopedMachine& operator=(const ScopedMachine&) = delete;

  private:
    std::optional<MachineAnswer> previous_;
};

// What GetModuleFileNameA answers for the program's own module.
class ScopedModuleFileName {
  public:
    explicit ScopedModuleFileName(std::string path);
    ~ScopedModuleFileName();
    ScopedModuleFileName(const ScopedModuleFileName&) = delete;
    ScopedModuleFileName& operator=(const ScopedModuleFileName&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace win::testing
