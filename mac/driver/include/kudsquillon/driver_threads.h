#pragma once
// Every kernel thread of the controller is started here and recorded until the controller's stop joins it:
// global threads, the discovery listener, and each bus's liveness monitor, reader and keep-alive thread. A
// stop therefore never returns while one of them still runs on a bus or a socket that is going away.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kudsquillon {

// Starts `body` on a new kernel thread named `name`; false when no thread could be made (then `body` never
// runs).
bool StartDriverThread(const char* name, std::function<void()> body);

// Asks every recorded thread to end: each is woken out of its sleeps, semaphore and socket waits, and from
// then on none of them blocks again.
void TerminateDriverThreads();

// Waits on the runtime clock, at most `timeout_ms` in all, until every recorded thread (also those started
// meanwhile) has ended, and joins them. Answers the names of those still running (empty: none).
std::vector<std::string> JoinDriverThreads(std::int64_t timeout_ms);

// The names of the recorded threads that have not ended yet.
std::vector<std::string> RunningDriverThreads();

}  // namespace kudsquillon
