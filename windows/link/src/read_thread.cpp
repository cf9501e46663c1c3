/*
 * Runs a thread that reads from masterBusHandle. Each pass issues an overlapped read into
 * DriverEventBuffer, waits for it and stores the byte count in DriverEventLength. It then passes
 * both to the sink through Synchronize. StopReadThread sets termination, aborts the handle so a
 * pending read wakes, and waits.
 */
#include "link/read_thread.h"

#include "link/uds_function.h"
#include "runtime/clock.h"

using namespace win;

TReadThread::TReadThread(DriverEventSink& sink) : sink_(sink) {}

void TReadThread::GetReadInfoSync() {
    sink_.GetReadInfo(DriverEventBuffer, DriverEventLength);
}

void TReadThread::AwaitRead(DWORD& count) {
    for (;;) {
        if (GetOverlappedResult(masterBusHandle, &DriverEventOverlapped, &count, TRUE) ||
            GetLastError() != ERROR_IO_INCOMPLETE) {
            return;
        }
        // Woken with the read still pending: told to end (the abort did not end the read) or to pause.
        if (Terminated()) {
            // CancelIo, then a non-waiting GetOverlappedResult, collects whatever the cancelled
            // read left before returning.
            CancelIo(masterBusHandle);
            GetOverlappedResult(masterBusHandle, &DriverEventOverlapped, &count, FALSE);
            return;
        }
        PausePoint();
    }
}

void TReadThread::Execute() {
    DriverEventOverlapped = OVERLAPPED{};
    DriverEventOverlapped.hEvent = &readDone_;
    while (!Terminated()) {
        DriverEventBuffer.fill(0);
        DWORD count = 0;
        bool failedAtOnce = false;
        if (!ReadFile(masterBusHandle, DriverEventBuffer, &count, &DriverEventOverlapped)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING || error == ERROR_HANDLE_EOF) {
                AwaitRead(count);
            } else {
                failedAtOnce = true;
                count = 0;
            }
        }
        // After an immediate failure count is 0, so the sink still gets called, with length 0.
        DriverEventLength = static_cast<std::int32_t>(count);
        Synchronize([this] { GetReadInfoSync(); });
        // Only an immediate failure pauses before the next read, so a handle failing every call
        // does not spin.
        if (failedAtOnce && !Terminated()) {
            runtime::Sleep(kEventReadRetryPauseMs);
        }
    }
}

void StopReadThread(TReadThread& thread) {
    thread.Terminate();
    Abort(masterBusHandle);
    thread.WaitFor();
}
