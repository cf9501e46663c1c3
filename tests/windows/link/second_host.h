#pragma once
// The test's handle on a second computer: the program link_second_host (second_host_main.cpp) run as a child
// process in the second host's namespace of the sandbox, with a bus driver stand-in of its own.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/lanvio_records.h"

namespace link_test {

using namespace std::chrono_literals;

class SecondHost {
  public:
    // Starts `program` under that host name and waits for it to be ready; Started() tells whether it is, and
    // Problem() why not.
    SecondHost(const std::string& program, const std::string& hostName);
    ~SecondHost();  // ends the program (quit, then a kill if it does not go)
    SecondHost(const SecondHost&) = delete;
    SecondHost& operator=(const SecondHost&) = delete;

    bool Started() const { return started_; }
    const std::string& Problem() const { return problem_; }

    // Sends one command and returns its answer line; empty when none came (the bound is real time and only
    // ends a wait that would otherwise hang).
    std::string Command(const std::string& line, std::chrono::milliseconds bound = 20s);
    bool Build(const std::string& ip) { return Command("build " + ip) == "ok"; }
    // The device list of that server as the second computer's driver gives it.
    std::optional<protocol::DeviceListDecode> Devices(const std::string& ip);
    // The next event of its driver that `wanted` accepts; events before it are dropped.
    std::optional<protocol::DriverEvent> NextEvent(
        const std::function<bool(const protocol::DriverEvent&)>& wanted,
        std::chrono::milliseconds bound = 10s);

  private:
    void Read();
    std::optional<std::string> Take(std::deque<std::string>& from, std::chrono::milliseconds bound);

    pid_t pid_ = -1;
    int in_ = -1;   // its standard input
    int out_ = -1;  // its standard output
    bool started_ = false;
    std::string problem_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> answers_;
    std::deque<std::string> events_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace link_test
