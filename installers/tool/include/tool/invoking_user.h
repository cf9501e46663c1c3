#pragma once
// The user who asked for the installation. Tool runs as the administrator when pkexec or sudo started it;
// what belongs to the user (their Desktop, their notifications) is done as that user, in a child process
// that has given up the administrator's rights.

#include <sys/types.h>

#include <functional>
#include <string>

#include "tool/tool.h"

namespace tool {

struct InvokingUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;

    // The caller itself; when it is the administrator started by pkexec (PKEXEC_UID) or sudo (SUDO_UID,
    // SUDO_GID), the user who started those.
    static InvokingUser FromEnvironment();
};

// Runs `step` as `user` and returns what it returns (0 success, else an error number). As the same user:
// in this process; else in a child that takes the user's groups and ids first.
int RunAs(const InvokingUser& user, const std::function<int()>& step);

// The Desktop link, made by the calling user: 0 or an error number.
int MakeDesktopLinkHere(const std::string& desktop, const std::string& name, const std::string& target);

class InvokingUserActions : public ToolUser {
  public:
    explicit InvokingUserActions(InvokingUser user) : user_(std::move(user)) {}
    std::string MakeDesktopLink(const std::string& desktop, const std::string& name,
                                const std::string& target) override;
    void Post(const appkit::NSNotification& note) override;

  private:
    InvokingUser user_;
};

}  // namespace tool
