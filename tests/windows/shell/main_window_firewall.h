#pragma once
// The firewall of the process for the main window's tests, read as text. It sits apart from the fixture
// because the firewall's and the bus driver's headers cannot meet in one unit.

#include <memory>
#include <string>
#include <vector>

namespace shell_test {

// While it lives, the firewall of the process: "app NAME|PATH" and "port NAME|PORT|udp" (or tcp).
class FirewallView {
  public:
    FirewallView();
    ~FirewallView();
    FirewallView(const FirewallView&) = delete;
    FirewallView& operator=(const FirewallView&) = delete;
    std::vector<std::string> Entries() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell_test
