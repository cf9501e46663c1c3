/*
 * Starts a thread that was never started, and otherwise resumes it.
 */
#include "vcl/thread.h"

namespace vcl {

void TThread::Resume() {
    if (!Started()) {
        Start();
    } else {
        runtime::Thread::Resume();
    }
}

}  // namespace vcl
