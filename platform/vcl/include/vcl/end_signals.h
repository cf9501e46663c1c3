#pragma once
// An end asked for from outside the program: SIGTERM and SIGINT close the application's main form through its
// normal close path (OnCloseQuery, OnClose, then the application's end), on the UI thread, as a close by the
// user would. The signal handler only writes a byte to a pipe; a watching thread posts the close to the
// message loop, so nothing that is unsafe in a handler runs in one.
//
// A close the form puts off (OnCloseQuery refusing) is the form's to finish; a request that comes while the
// posted close runs is dropped. A request that comes while the main form is still being made waits until it
// exists.

#include <csignal>
#include <memory>
#include <thread>

namespace vcl {

class EndOnSignals {
  public:
    // Installs the handlers; at most one object at a time (a second throws). Make it on the UI thread once
    // the message loop exists.
    EndOnSignals();
    // Puts the previous handlers back and ends the watching thread; a request not yet served is dropped.
    ~EndOnSignals();
    EndOnSignals(const EndOnSignals&) = delete;
    EndOnSignals& operator=(const EndOnSignals&) = delete;

    // Requests served so far: each a close of the main form begun on the UI thread.
    int Served() const;
    // Whether a request waits for the main form to exist.
    bool Waiting() const;

    struct State;

  private:
    void Watch();

    int pipe_[2] = {-1, -1};
    struct sigaction oldTerm_ {};
    struct sigaction oldInt_ {};
    std::shared_ptr<State> state_;  // shared with closes still queued when this object goes
    std::thread watcher_;
};

}  // namespace vcl
