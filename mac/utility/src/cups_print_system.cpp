/*
 * Lists the local CUPS server's print destinations as print queues and reports one queue's state,
 * taking a fresh destination list for each call and freeing it when the call ends. Queue ids are
 * checked by ValidQueueId before a lookup. A process-wide maker, guarded by one mutex, can replace
 * the CUPS print system: MakePrintSystem uses the stored maker when one is set and falls back to
 * MakeCupsPrintSystem otherwise.
 */
#include <cups/cups.h>

#include <cstdlib>
#include <mutex>

#include "portavo_mac/print_system.h"

namespace {

// The destinations of the local server, released whatever happens.
class Destinations {
  public:
    Destinations() { count_ = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests_); }
    ~Destinations() { cupsFreeDests(count_, dests_); }
    Destinations(const Destinations&) = delete;
    Destinations& operator=(const Destinations&) = delete;
    // An empty list counts as made only when the last CUPS status is a success code, so "no
    // printers" and "server unreachable" stay apart.
    bool Made() const { return count_ > 0 || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE; }
    int count() const { return count_; }
    cups_dest_t* at(int i) const { return dests_ + i; }

  private:
    cups_dest_t* dests_ = nullptr;
    int count_ = 0;
};

// Yields nullopt for a missing or empty option or for text that is not wholly a base-10 number:
// "3" gives 3, "3x" and "" give nullopt.
std::optional<int> IntOption(const cups_dest_t& dest, const char* name) {
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end == value || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<int>(n);
}

class CupsPrintSystem : public PrintSystem {
  public:
    // Returns nullopt only when the destination list could not be fetched; an empty vector means
    // the server has no queues.
    std::optional<std::vector<PrintQueue>> Queues() override {
        const Destinations dests;
        if (!dests.Made()) {
            return std::nullopt;
        }
        std::vector<PrintQueue> out;
        for (int i = 0; i < dests.count(); ++i) {
            const cups_dest_t& d = *dests.at(i);
            if (d.instance != nullptr) {
                continue;  // an instance is the same queue with other options
            }
            PrintQueue q;
            q.id = d.name;
            const char* info = cupsGetOption("printer-info", d.num_options, d.options);
            // A queue without a "printer-info" text is shown under its id.
            q.name = info != nullptr && *info != '\0' ? info : d.name;
            // A missing or unparsable "printer-type" reads as 0, so such a queue is reported as
            // local.
            const int type = IntOption(d, "printer-type").value_or(0);
            q.remote = (type & CUPS_PRINTER_REMOTE) != 0;
            out.push_back(std::move(q));
        }
        return out;
    }

    // The returned State keeps its defaults, with found false, for an invalid id or an unknown
    // queue; when found, state is nullopt if "printer-state" is absent or not a number.
    State StateOf(const std::string& id) override {
        State s;
        if (!ValidQueueId(id)) {
            return s;
        }
        const Destinations dests;
        const cups_dest_t* d = cupsGetDest(id.c_str(), nullptr, dests.count(), dests.at(0));
        if (d == nullptr) {
            return s;
        }
        s.found = true;
        s.state = IntOption(*d, "printer-state");
        return s;
    }
};

}  // namespace

// Accepts 1 to 127 printable ASCII characters other than space, '/', '#', '\\' and both quote
// marks: "Office_Laser" passes, "Office Laser" fails.
bool ValidQueueId(const std::string& id) {
    if (id.empty() || id.size() > 127) {
        return false;
    }
    for (const char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '/' || c == '#' || c == '\\' || c == '"' || c == '\'') {
            return false;
        }
    }
    return true;
}

std::unique_ptr<PrintSystem> MakeCupsPrintSystem() {
    return std::make_unique<CupsPrintSystem>();
}

namespace {

std::mutex& MakerLock() {
    static std::mutex mu;
    return mu;
}
PrintSystemMaker& TheMaker() {
    static PrintSystemMaker maker;
    return maker;
}

}  // namespace

void SetPrintSystemMaker(PrintSystemMaker maker) {
    std::lock_guard lock(MakerLock());
    TheMaker() = std::move(maker);
}

// The maker is called with the lock held, so it must not call SetPrintSystemMaker or
// MakePrintSystem itself.
std::unique_ptr<PrintSystem> MakePrintSystem() {
    std::lock_guard lock(MakerLock());
    return TheMaker() ? TheMaker()() : MakeCupsPrintSystem();
}
