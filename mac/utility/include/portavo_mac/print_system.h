#pragma once
// The print system as the auto-connect controller sees it: the local print queues with their name,
// identifier and whether they are remote, and each queue's state as the print system numbers printer
// states (3 idle, 4 processing, 5 stopped). On this machine it is CUPS, read through libcups; tests use a
// model with scripted queues.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PrintQueue {
    std::string name;  // the display name
    std::string id;    // the identifier a binding keeps
    bool remote = false;
};

inline constexpr int kPrinterStateIdle = 3;
inline constexpr int kPrinterStateProcessing = 4;
inline constexpr int kPrinterStateStopped = 5;

class PrintSystem {
  public:
    virtual ~PrintSystem() = default;
    // Every queue of the local print server, in the system's order; nothing when the list cannot be made.
    virtual std::optional<std::vector<PrintQueue>> Queues() = 0;
    struct State {
        bool found = false;        // a queue of that identifier exists
        std::optional<int> state;  // its printer state; nothing when it cannot be read
    };
    virtual State StateOf(const std::string& id) = 0;
};

// A queue identifier as CUPS allows it: 1 to 127 printable characters without blanks, '/', '#', '\\' or
// quotes. Anything else is no queue's identifier and never reaches the print system.
bool ValidQueueId(const std::string& id);

// The print system of this machine (libcups).
std::unique_ptr<PrintSystem> MakeCupsPrintSystem();

// The print system the utility's auto-connect controller is made with: libcups unless another maker was set
// (a model of the print system, for tests).
using PrintSystemMaker = std::function<std::unique_ptr<PrintSystem>()>;
void SetPrintSystemMaker(PrintSystemMaker maker);
std::unique_ptr<PrintSystem> MakePrintSystem();
