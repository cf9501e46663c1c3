/*
 * Lists the firewall model's rules as text lines, applications first and then ports, reading the
 * model through an Impl that the constructor creates.
 */
#include <string>
#include <vector>

#include "main_window_firewall.h"
#include "win/firewall.h"

namespace shell_test {

struct FirewallView::Impl {
    win::FirewallModel model;
};

FirewallView::FirewallView() : impl_(std::make_unique<Impl>()) {}
FirewallView::~FirewallView() = default;

// Each line is "app NAME|PATH" or "port NAME|PORT|PROTOCOL"; an empty model gives an empty list.
std::vector<std::string> FirewallView::Entries() const {
    std::vector<std::string> entries;
    for (const auto& app : impl_->model.Applications()) {
        entries.push_back("app " + app.name + "|" + app.imagePath);
    }
    for (const auto& port : impl_->model.Ports()) {
        // Any protocol other than UDP is written as tcp.
        entries.push_back("port " + port.name + "|" + std::to_string(port.port) + "|" +
                          (port.protocol == win::NET_FW_IP_PROTOCOL_UDP ? "udp" : "tcp"));
    }
    return entries;
}

}  // namespace shell_test
