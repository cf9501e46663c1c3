/*
 * Runs the tool by passing the arguments after the program name, a process table, the invoking
 * user and whether it runs as root to ToolMain, whose result is the exit status.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "appkit/workspace.h"
#include "tool/invoking_user.h"
#include "tool/tool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    appkit::ProcessTable workspace;
    tool::InvokingUserActions user(tool::InvokingUser::FromEnvironment());
    // The last field is true only when the effective user id is 0, the root user.
    tool::ToolServices services{workspace, user, ::geteuid() == 0};
    return tool::ToolMain(args, services);
}
