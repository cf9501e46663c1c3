#pragma once
// The application controller's two worker threads: the driver event thread and the request thread. Each runs
// one method of the controller; destroying one asks it to end and joins it.

#include "portavo_mac/app_controller.h"
#include "runtime/thread.h"

// Whether the calling worker has been asked to end (its "DoTerminate"). The threads read it through the
// runtime, never through the controller's handle of them, which is already cleared while they are joined.
inline bool DoTerminate() {
    const runtime::Thread* self = runtime::Thread::CurrentThread();
    return self == nullptr || self->Terminated();
}

class AppController::EventThread : public runtime::Thread {
  public:
    explicit EventThread(AppController& owner) : owner_(owner) {}

  protected:
    void Execute() override { owner_.LanvioGetEventThreadStart(); }

  private:
    AppController& owner_;
};

class AppController::RequestThread : public runtime::Thread {
  public:
    explicit RequestThread(AppController& owner) : owner_(owner) {}

  protected:
    void Execute() override { owner_.RequestToUseThreadStart(); }

  private:
    AppController& owner_;
};
