#pragma once
// The guard in front of every broadcast send. Test builds (PORTAVO_TEST_GUARDS) refuse broadcasts outside the
// private network sandbox of tools/netsandbox, so that a test can never reach a real network.

namespace runtime {

// With PORTAVO_TEST_GUARDS: true only inside the sandbox (PORTAVO_NETSANDBOX=1 and this process's network
// namespace differs from PORTAVO_OUTER_NETNS). Without: always true.
bool BroadcastAllowed();

}  // namespace runtime
