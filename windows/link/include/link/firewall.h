#pragma once
// Entries of portavo in the current profile of the Windows Firewall, made at every start so that the servers'
// discovery datagrams reach the program. Nothing is removed at exit; failures are not shown.

#include <string_view>

// Adds the program at `imagePath` to the authorised applications under `name`, unless an enabled entry for
// that path exists. One try.
bool FirewallAuthorizeApp(std::string_view imagePath, std::string_view name);
// Adds UDP `port` to the globally open ports under `name`, unless an enabled entry exists. The profile is
// asked for up to 20 times, a second apart, since the firewall service may still be starting with Windows.
bool FirewallOpenPort(long port, std::string_view name);
