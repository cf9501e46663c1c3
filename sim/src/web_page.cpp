#include "sim/web_page.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "datagrams.h"
#include "listen_socket.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "runtime/trace.h"
#include "serve_loop.h"
#include "sim/simulator.h"
#include "unique_fd.h"

namespace sim {

namespace {

constexpr int kListenBacklog = 16;
// A request head larger than this is not read further: the answer goes out as it stands.
constexpr std::size_t kMaxRequest = 8192;
// A client that neither sends its request nor closes is closed after this long (runtime clock).
constexpr std::uint64_t kIdleLimitMs = 10000;

std::string Escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The request line, cut at its end; printable characters only, so that the journal line stays one line.
std::string RequestLine(const std::string& head) {
    std::string line = head.substr(0, head.find("\r\n"));
    std::replace_if(
        line.begin(), line.end(), [](unsigned char c) { return c < 0x20 || c >= 0x7f; }, '?');
    return line.substr(0, 120);
}

// A server's web port: where it listens now, and while it restarts, when it listens again.
struct Listener {
    std::size_t server = 0;  // index in the configuration
    Ipv4 address{};
    Fd fd;
    std::optional<std::uint64_t> backAtMs;  // restarting: nothing listens until then, on the runtime clock
    std::optional<std::string> name;        // the name it came back with, once it restarted
};

struct Visit {
    std::size_t server = 0;
    Fd fd;
    Endpoint peer;
    std::string head;
    bool answered = false;
    std::uint64_t since = 0;
};

}  // namespace

std::string WebPageOf(const ServerConfig& server) {
    const std::string name = Escaped(server.name);
    return "<!DOCTYPE html>\n<html><head><title>" + name + "</title></head>\n<body><h1>" + name +
           "</h1>\n<p>" + Escaped(server.model) + ", firmware " + Escaped(server.firmware) + "</p>\n<p>" +
           Escaped(server.description) + "</p></body></html>\n";
}

struct WebPage::Impl {
    Impl(const SimConfig& c, Journal& j) : config(c), journal(j) {}

    bool ServeOnce();
    // Under `mu`: readies the listeners the loop serves; false with `error` when it cannot.
    bool Open(const std::vector<ServerPlace>& places, std::string& error);
    // Once the loop is joined: closes what Open readied.
    void Close();
    void Accept(Listener& l);
    void ListenAfterRestarts();
    void Wake();
    // False once the visit is over and its socket can go.
    bool Read(Visit& v);
    void Answer(Visit& v);
    void Log(const Visit& v, std::string detail, std::size_t length);

    const SimConfig& config;
    Journal& journal;
    std::mutex mu;  // listeners and visits
    std::vector<Listener> listeners;
    std::map<std::uint64_t, Visit> visits;
    Fd wake;  // written when a restart changes what the loop waits for
    std::uint64_t nextVisit = 1;
    ServeLife life{mu};
};

void WebPage::Impl::Log(const Visit& v, std::string detail, std::size_t length) {
    JournalEntry e;
    e.kind = EntryKind::WebVisit;
    e.server = config.servers[v.server].label;
    e.peer = v.peer;
    e.length = length;
    e.detail = std::move(detail);
    journal.Add(std::move(e));
}

void WebPage::Impl::Accept(Listener& l) {
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int fd =
            accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                DebugPrint("devserver-sim: accept on the web port of %s: %s",
                           config.servers[l.server].label.c_str(), std::strerror(errno));
            }
            return;
        }
        Visit v;
        v.server = l.server;
        v.fd = Fd(fd);
        v.peer = Endpoint{ToIpv4(from.sin_addr), ntohs(from.sin_port)};
        v.since = runtime::NowMs();
        visits.emplace(nextVisit++, std::move(v));
    }
}

void WebPage::Impl::Answer(Visit& v) {
    v.answered = true;
    const std::string line = RequestLine(v.head);
    const bool get = line.rfind("GET ", 0) == 0;
    const bool head = line.rfind("HEAD ", 0) == 0;
    std::string answer;
    if (get || head) {
        ServerConfig shown = config.servers[v.server];
        for (const Listener& l : listeners) {
            if (l.server == v.server && l.name) {
                shown.name = *l.name;
            }
        }
        const std::string page = WebPageOf(shown);
        answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                 std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + (get ? page : "");
    } else {
        answer =
            "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
    }
    // A fresh socket's send buffer takes an answer this small whole.
    const ssize_t sent = ::send(v.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(v.fd.get(), SHUT_WR);
    Log(v, line + (sent == static_cast<ssize_t>(answer.size()) ? "" : " (the answer could not be sent)"),
        v.head.size());
}

bool WebPage::Impl::Read(Visit& v) {
    char buffer[2048];
    for (;;) {
        const ssize_t n = ::recv(v.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return true;
            }
            if (!v.answered) {
                Log(v, std::string("failed before a request: ") + std::strerror(errno), v.head.size());
            }
            return false;
        }
        if (n == 0) {
            // A liveness check connects and closes without a word.
            if (!v.answered) {
                Log(v, v.head.empty() ? "connected and closed" : "closed before its request ended",
                    v.head.size());
            }
            return false;
        }
        if (v.answered) {
            continue;  // what a client sends after its request is read and dropped, so that its close is
                       // clean
        }
        v.head.append(buffer, static_cast<std::size_t>(n));
        if (v.head.find("\r\n\r\n") != std::string::npos || v.head.size() >= kMaxRequest) {
            Answer(v);
        }
    }
}

bool WebPage::Impl::ServeOnce() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    std::optional<std::uint64_t> next;
    {
        std::lock_guard lock(mu);
        fds.push_back({wake.get(), POLLIN, 0});
        const auto until = [&](std::uint64_t end) { next = std::min(next.value_or(end), end); };
        // A restarting server keeps its place in the set with no descriptor (poll skips it), so that the
        // listeners' positions never move.
        for (const Listener& l : listeners) {
            fds.push_back({l.fd ? l.fd.get() : -1, POLLIN, 0});
            if (l.backAtMs) {
                until(*l.backAtMs);
            }
        }
        for (const auto& [id, v] : visits) {
            fds.push_back({v.fd.get(), POLLIN, 0});
            ids.push_back(id);
            until(v.since + kIdleLimitMs);
        }
    }
    const runtime::WaitResult r = runtime::WaitFdsUntil(fds, next);
    if (r == runtime::WaitResult::Woken) {
        return true;  // the pause point decides
    }
    if (r == runtime::WaitResult::Failed) {
        DebugPrint("devserver-sim: waiting on the web sockets failed: %s", std::strerror(errno));
        return false;
    }
    std::lock_guard lock(mu);
    if (r == runtime::WaitResult::Ready) {
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
        }
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            // A restart may have closed the listener meanwhile; only a live one is accepted on.
            if (fds[1 + i].revents != 0 && listeners[i].fd && listeners[i].fd.get() == fds[1 + i].fd) {
                Accept(listeners[i]);
            }
        }
        for (std::size_t k = 0; k < ids.size(); ++k) {
            if (fds[1 + listeners.size() + k].revents == 0) {
                continue;
            }
            const auto it = visits.find(ids[k]);
            if (it != visits.end() && !Read(it->second)) {
                visits.erase(it);
            }
        }
    }
    const std::uint64_t now = runtime::NowMs();
    std::erase_if(visits, [&](const auto& entry) {
        const Visit& v = entry.second;
        if (now < v.since + kIdleLimitMs) {
            return false;
        }
        if (!v.answered) {
            Log(v, "closed: no request came", v.head.size());
        }
        return true;
    });
    ListenAfterRestarts();
    return true;
}

// A server whose restart is over listens again, on the address it came back with. Runs on the loop's thread,
// which lives in the servers' network namespace.
void WebPage::Impl::ListenAfterRestarts() {
    const std::uint64_t now = runtime::NowMs();
    for (Listener& l : listeners) {
        if (!l.backAtMs || *l.backAtMs > now) {
            continue;
        }
        l.backAtMs.reset();
        const ServerConfig& cfg = config.servers[l.server];
        JournalEntry e;
        e.kind = EntryKind::WebListening;
        e.server = cfg.label;
        std::string why;
        l.fd = ListenOn(l.address, cfg.webPort, kListenBacklog, why);
        if (l.fd) {
            e.peer = Endpoint{l.address, cfg.webPort};
            e.detail = "listening again after the restart on " + e.peer.ToString();
        } else {
            e.detail = "cannot listen: web port " + why;
        }
        journal.Add(std::move(e));
    }
}

void WebPage::Impl::Wake() {
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
}

WebPage::WebPage(const SimConfig& config, Journal& journal)
    : impl_(std::make_unique<Impl>(config, journal)) {}

WebPage::~WebPage() {
    Stop();
}

bool WebPage::Impl::Open(const std::vector<ServerPlace>& places, std::string& error) {
    Impl& m = *this;
    Fd fresh(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fresh) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    std::vector<Listener> opened;
    for (std::size_t i = 0; i < m.config.servers.size(); ++i) {
        const ServerConfig& cfg = m.config.servers[i];
        const bool placed = std::any_of(places.begin(), places.end(),
                                        [&](const ServerPlace& p) { return p.label == cfg.label; });
        if (cfg.webPort == 0 || !placed) {
            continue;
        }
        std::string why;
        Fd fd = ListenOn(cfg.address, cfg.webPort, kListenBacklog, why);
        if (!fd) {
            error = "server '" + cfg.label + "': web port " + why;
            return false;
        }
        opened.push_back({i, cfg.address, std::move(fd), std::nullopt, std::nullopt});
    }
    m.listeners = std::move(opened);
    m.visits.clear();
    m.wake = std::move(fresh);
    return true;
}

bool WebPage::Start(const std::vector<ServerPlace>& places, std::string& error) {
    Impl& m = *impl_;
    return m.life.Start(
        error, "the web pages are served already", [&] { return m.Open(places, error); },
        [&m] { return m.ServeOnce(); });
}

void WebPage::Impl::Close() {
    std::lock_guard lock(mu);
    visits.clear();
    listeners.clear();
    wake.reset();
}

void WebPage::Stop() {
    Impl& m = *impl_;
    m.life.Stop([&m] { m.Close(); });
}

bool WebPage::Restart(std::string_view server, const Ipv4& address, const std::string& name,
                      std::uint64_t untilMs, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard lock(m.mu);
    for (Listener& l : m.listeners) {
        if (m.config.servers[l.server].label != server) {
            continue;
        }
        StopListening(l.fd);
        l.address = address;
        l.backAtMs = untilMs;
        l.name = name;
        std::erase_if(m.visits, [&](const auto& entry) { return entry.second.server == l.server; });
        m.Wake();
        return true;
    }
    // A server without a page has nothing to move.
    if (std::none_of(m.config.servers.begin(), m.config.servers.end(),
                     [&](const ServerConfig& s) { return s.label == server; })) {
        error = "no server '" + std::string(server) + "'";
        return false;
    }
    return true;
}

}  // namespace sim
