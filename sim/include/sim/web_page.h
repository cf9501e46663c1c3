#pragma once
// Each server's web page: a plain HTTP server on the server's address and web port (`web_port`, 80 unless the
// configuration says otherwise; 0: the server has none). Every request is answered with one small page that
// names the server, and the connection is closed. The hosts' liveness checks connect to it and close at once;
// a browser sent to the server's address gets the page. One loop on a thread of its own serves every server;
// each connection ends in one journal line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/config.h"
#include "sim/journal.h"

namespace sim {

struct ServerPlace;

// The page a server answers with: its name, model and firmware, as HTML with those texts escaped.
std::string WebPageOf(const ServerConfig& server);

class WebPage {
  public:
    WebPage(const SimConfig& config, Journal& journal);
    ~WebPage();  // stops
    WebPage(const WebPage&) = delete;
    WebPage& operator=(const WebPage&) = delete;

    // Listens on each server's address and web port in the calling thread's network namespace, then starts
    // the loop. False with the reason when a port cannot be bound.
    bool Start(const std::vector<ServerPlace>& places, std::string& error);
    // Closes every connection and listening socket and ends the loop. Idempotent.
    void Stop();
    // The server restarts: its visits end and nothing listens on its web port until `untilMs` on the runtime
    // clock; then it listens on `address`, and its page names it `name`. True too for a server without a page
    // (nothing moves); false with the reason for a server the configuration does not have.
    bool Restart(std::string_view server, const Ipv4& address, const std::string& name, std::uint64_t untilMs,
                 std::string& error);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
