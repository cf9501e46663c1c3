/*
 * Records the simulator's events in a bounded, mutex-guarded log and lets callers read them or
 * wait for them. Add stamps each entry with the time and a sequence number, shortens its kept
 * bytes, and passes it to the listener under the lock. It then appends the entry, drops the oldest
 * past kMaxEntries and wakes waiters. Sequence numbers keep rising through trimming and Clear, so
 * a caller takes NextSeq before acting and passes it as from_seq to Matching, WaitFor or
 * WaitForCount to see only later entries. ToString renders an entry as one line, with its own
 * layout for bus kinds.
 */
#include "sim/journal.h"

#include <algorithm>
#include <cstdio>

#include "runtime/clock.h"

namespace sim {

std::string Endpoint::ToString() const {
    return FormatIpv4(address) + ":" + std::to_string(port);
}

// A kind that no case covers reads as "?", so a kind added to the enum but not here still prints.
const char* KindName(EntryKind kind) {
    switch (kind) {
        case EntryKind::Probe:
            return "probe";
        case EntryKind::NotAProbe:
            return "not-a-probe";
        case EntryKind::OwnEcho:
            return "own-echo";
        case EntryKind::ReplySent:
            return "reply";
        case EntryKind::ReplyWithheld:
            return "reply-withheld";
        case EntryKind::ReplyDelayed:
            return "reply-delayed";
        case EntryKind::AnnouncementSent:
            return "announcement";
        case EntryKind::BootUpSent:
            return "bootup";
        case EntryKind::SendFailed:
            return "send-failed";
        case EntryKind::BroadcastRefused:
            return "broadcast-refused";
        case EntryKind::ConfigRequest:
            return "config-request";
        case EntryKind::ConfigIgnored:
            return "config-ignored";
        case EntryKind::ConfigReplySent:
            return "config-reply";
        case EntryKind::ConfigReplyWithheld:
            return "config-reply-withheld";
        case EntryKind::ConfigReplyDelayed:
            return "config-reply-delayed";
        case EntryKind::ConfigConnection:
            return "config-connection";
        case EntryKind::WebVisit:
            return "web-visit";
        case EntryKind::WebListening:
            return "web-listening";
        case EntryKind::BusAccepted:
            return "bus-accepted";
        case EntryKind::BusNoKey:
            return "bus-no-key";
        case EntryKind::BusHandshake:
            return "bus-handshake";
        case EntryKind::BusHandshakeFailed:
            return "bus-handshake-failed";
        case EntryKind::BusSilent:
            return "bus-silent";
        case EntryKind::BusReceived:
            return "bus-received";
        case EntryKind::BusBadMessage:
            return "bus-bad-message";
        case EntryKind::BusIgnored:
            return "bus-ignored";
        case EntryKind::BusSent:
            return "bus-sent";
        case EntryKind::BusClosed:
            return "bus-closed";
        case EntryKind::BusDevice:
            return "bus-device";
        case EntryKind::BusTransfer:
            return "bus-transfer";
        case EntryKind::BusListening:
            return "bus-listening";
    }
    return "?";
}

// Depends on the enum's declaration order: every kind declared at or after BusAccepted counts as a
// bus kind, so a new non-bus kind must be declared before it.
bool IsBus(EntryKind kind) {
    return kind >= EntryKind::BusAccepted;
}

// Kinds for datagrams a server took in; ToString writes these as "from PEER on IF" and all other
// non-bus kinds as "SERVER to PEER via IF".
bool IsReceived(EntryKind kind) {
    return kind == EntryKind::Probe || kind == EntryKind::NotAProbe || kind == EntryKind::OwnEcho ||
           kind == EntryKind::ConfigRequest || kind == EntryKind::ConfigIgnored;
}

std::string JournalEntry::ToString() const {
    std::string out = "[" + std::to_string(timeMs) + "] " + KindName(kind);
    if (IsBus(kind)) {
        // [T] bus-received alpha #2 10.77.0.1:40312 "mac-one" 3 bytes: claim dev 1
        out += " " + server;
        // Connection 0 stands for no connection, so both the number and the peer are left out.
        if (connection != 0) {
            out += " #" + std::to_string(connection) + " " + peer.ToString();
        }
        if (!host.empty()) {
            out += " \"" + host + "\"";
        }
        // Only these kinds describe one message, so only they carry a byte count.
        if (kind == EntryKind::BusReceived || kind == EntryKind::BusBadMessage ||
            kind == EntryKind::BusSent) {
            out += " " + std::to_string(length) + " bytes";
        }
        if (!detail.empty()) {
            out += ": " + detail;
        }
        return out;
    }
    if (IsReceived(kind)) {
        out += " from " + peer.ToString();
    } else {
        out += " " + server + " to " + peer.ToString();
    }
    if (!interface.empty()) {
        out += (IsReceived(kind) ? " on " : " via ") + interface;
    }
    out += " " + std::to_string(length) + " bytes";
    if (!detail.empty()) {
        out += " (" + detail + ")";
    }
    // The first bytes show what a stray datagram was without flooding the line.
    if (kind == EntryKind::NotAProbe && !bytes.empty()) {
        out += " :";
        // At most 24 bytes are shown, each as " xx" (hex holds those three characters and the
        // terminator), and " ..." marks that more were kept.
        const std::size_t n = std::min<std::size_t>(bytes.size(), 24);
        char hex[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
            out += hex;
        }
        if (n < bytes.size()) {
            out += " ...";
        }
    }
    return out;
}

std::uint64_t Journal::Add(JournalEntry entry) {
    // The time is read before the lock is taken, so two threads adding at once can store entries
    // whose times do not rise with their sequence numbers.
    entry.timeMs = runtime::NowMs();
    if (entry.bytes.size() > kMaxKeptBytes) {
        // A copy, not a resize: a resize keeps the whole message's memory, and ten thousand kept bulk
        // completions would then pin a gigabyte that every new message has to fault in afresh.
        entry.bytes = std::vector<std::uint8_t>(
            entry.bytes.begin(), entry.bytes.begin() + static_cast<std::ptrdiff_t>(kMaxKeptBytes));
    }
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(mu_);
        // Assigned under the lock, so sequence numbers are unique and stored in rising order.
        seq = entry.seq = next_seq_++;
        if (listener_) {
            // Runs while the lock is held, before the entry is stored, so the listener sees
            // entries one at a time in sequence order.
            listener_(entry);
        }
        entries_.push_back(std::move(entry));
        // The oldest entries go first; a waiter's from_seq can then point at entries that no
        // longer exist.
        while (entries_.size() > kMaxEntries) {
            entries_.pop_front();
        }
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    changed_.notify_all();
    return seq;
}

std::vector<JournalEntry> Journal::Entries() const {
    std::lock_guard lock(mu_);
    return {entries_.begin(), entries_.end()};
}

// Only entries still kept are searched; ones dropped by trimming or Clear never match.
std::vector<JournalEntry> Journal::Matching(const Match& match, std::uint64_t from_seq) const {
    std::lock_guard lock(mu_);
    std::vector<JournalEntry> out;
    for (const auto& e : entries_) {
        if (e.seq >= from_seq && match(e)) {
            out.push_back(e);
        }
    }
    return out;
}

// The sequence number the next Add will assign.
std::uint64_t Journal::NextSeq() const {
    std::lock_guard lock(mu_);
    return next_seq_;
}

// The sequence counter is not reset, so from_seq values taken before a Clear stay meaningful.
void Journal::Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

std::optional<JournalEntry> Journal::WaitFor(const Match& match, std::uint64_t from_seq,
                                             std::chrono::milliseconds bound) const {
    auto found = WaitForCount(match, 1, from_seq, bound);
    if (found.empty()) {
        return std::nullopt;
    }
    return std::move(found.front());
}

// Returns at most count matches in sequence order; on timeout it returns the matches found so far,
// possibly none.
std::vector<JournalEntry> Journal::WaitForCount(const Match& match, std::size_t count, std::uint64_t from_seq,
                                                std::chrono::milliseconds bound) const {
    std::vector<JournalEntry> out;
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::uint64_t scanned = from_seq;  // entries before this seq were looked at already
    for (;;) {
        for (const auto& e : entries_) {
            if (e.seq >= scanned && out.size() < count && match(e)) {
                out.push_back(e);
            }
        }
        // Later passes look only at entries added since this one: with from_seq 5 and entries up
        // to 9, scanned becomes 10.
        scanned = std::max(scanned, next_seq_);
        if (out.size() >= count) {
            return out;
        }
        // A wake-up with nothing new (spurious, or a notify from an Add that was trimmed away)
        // only rescans; on timeout, entries added since the last scan still get one more scan
        // before returning.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next_seq_ == scanned) {
            return out;
        }
    }
}

void Journal::SetListener(std::function<void(const JournalEntry&)> listener) {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
}

Journal::Match OfKind(EntryKind kind) {
    return [kind](const JournalEntry& e) { return e.kind == kind; };
}

// op is compared with the first byte of the kept message bytes; an entry without bytes never
// matches.
Journal::Match BusMessage(EntryKind kind, std::string server, std::uint8_t op) {
    return [kind, op, server = std::move(server)](const JournalEntry& e) {
        return e.kind == kind && e.server == server && !e.bytes.empty() && e.bytes[0] == op;
    };
}

Journal::Match OfKind(EntryKind kind, std::string server) {
    return [kind, server = std::move(server)](const JournalEntry& e) {
        return e.kind == kind && e.server == server;
    };
}

}  // namespace sim
