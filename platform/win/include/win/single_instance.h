#pragma once
// The single instance of a desktop program on Linux, in place of a named system mutex and a message posted to
// the running copy's window.
//
// Both live in the user's runtime folder ($XDG_RUNTIME_DIR when it is a folder of this user closed to others,
// else /tmp/portavo-<uid>, made with mode 0700 and refused when it belongs to someone else or is open to
// others). The "mutex" is an exclusive flock on "<name>.lock"; the running copy is reached through the Unix
// socket "<name>.sock" (mode 0600), which accepts exactly one message, the activation (message 1125 with
// wParam 119 and lParam 119), and only from a process of the same user (checked with SO_PEERCRED). Nothing
// else can be sent to the running copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace win {

inline constexpr std::uint32_t kActivationMessage = 1125;  // WM_USER + 101
inline constexpr std::uint32_t kActivationWParam = 119;
inline constexpr std::uint32_t kActivationLParam = 119;

// The folder, made when missing; empty when no safe folder can be had.
std::string UserRuntimeFolder();
// "<folder>/<name with every character but letters and digits turned into '_'><suffix>".
std::string InstancePath(const std::string& name, const std::string& suffix);

// The named mutex. Held from Create until Release or destruction; the lock ends with the process.
class InstanceMutex {
  public:
    InstanceMutex() = default;
    ~InstanceMutex();
    InstanceMutex(const InstanceMutex&) = delete;
    InstanceMutex& operator=(const InstanceMutex&) = delete;

    // Whether a process (this one included, through another InstanceMutex) holds the mutex of that name: the
    // test of the second start.
    static bool Exists(const std::string& name);
    // Takes the mutex; false when it is held elsewhere or the folder is not usable.
    bool Create(const std::string& name);
    void Release();
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The running copy's end of the activation channel. Each accepted activation runs `on_activate` on the UI
// thread (posted to the runtime's message loop; without one, on the listener's thread).
class ActivationListener {
  public:
    ActivationListener();
    ~ActivationListener();
    ActivationListener(const ActivationListener&) = delete;
    ActivationListener& operator=(const ActivationListener&) = delete;

    // Call while holding the InstanceMutex of the same name: a stale socket is replaced.
    bool Start(const std::string& name, std::function<void()> on_activate);
    void Stop();
    // Connections refused so far (another user, or anything but the one message).
    int Refused() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The second copy's side: sends the activation to the running copy of that name. False when none listens.
bool SendActivation(const std::string& name);

}  // namespace win
