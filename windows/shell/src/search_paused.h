#pragma once
// The search thread reads every datagram that reaches the adapter sockets; while the window itself waits on
// them (a configuration exchange, the restart wait) or closes them, the thread is held at its pause point.

#include "link/find_thread.h"
#include "shell/main_form.h"

// Holds the search thread at its pause point for a scope, so that it never waits on a socket being closed
// nor takes a reply meant for the window; it goes on at every way out.
class SearchPaused {
  public:
    SearchPaused() : thread_(FindMorvaneThread.get()) {
        if (thread_ != nullptr) {
            thread_->Pause();
        }
    }
    ~SearchPaused() {
        if (thread_ != nullptr && FindMorvaneThread.get() == thread_) {
            thread_->Resume();
        }
    }
    SearchPaused(const SearchPaused&) = delete;
    SearchPaused& operator=(const SearchPaused&) = delete;

  private:
    TFindMorvaneThread* thread_;
};
