#pragma once
// The search thread reads every datagram that reaches the adapter sockets; while the window itself waits on
// them (a configuration exchange, the restart wait) or closes them, the thread is held at its pause point.

#include "link/find_thread.h"
#include "shell/main_form.h"

// Holds the search thread at its pause point for a scope, so that it never waits on a socket being closed
// nor takes a reply meant for the window. Scopes nest (an address change inside the settings window's
// exchanges): the thread goes on only when the last holder has left, at every way out. User-interface thread
// only.
class SearchPaused {
  public:
    SearchPaused() : thread_(FindMorvaneThread.get()) {
        if (thread_ == nullptr) {
            return;
        }
        if (HeldThread() != thread_) {
            // A thread started after the holders of an earlier one: their count is not its.
            HeldThread() = thread_;
            Holders() = 0;
        }
        if (Holders()++ == 0) {
            thread_->Pause();
        }
    }
    ~SearchPaused() {
        if (thread_ == nullptr || HeldThread() != thread_ || --Holders() > 0) {
            return;
        }
        HeldThread() = nullptr;
        if (FindMorvaneThread.get() == thread_) {
            thread_->Resume();
        }
    }
    SearchPaused(const SearchPaused&) = delete;
    SearchPaused& operator=(const SearchPaused&) = delete;

  private:
    static const TFindMorvaneThread*& HeldThread() {
        static const TFindMorvaneThread* held = nullptr;
        return held;
    }
    static int& Holders() {
        static int holders = 0;
        return holders;
    }
    TFindMorvaneThread* thread_;
};
