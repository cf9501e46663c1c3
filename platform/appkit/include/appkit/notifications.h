#pragma once
// Distributed notifications between the programs of one user: a notification (a name and texts) posted by
// one program reaches every program of that user that observes the name.
//
// Each observing program keeps a socket in a private folder of the user's; posting sends the notification
// to every socket there. Only the user (and the administrator, who acts for them) can reach the folder, and
// an observer takes notifications only from peers of that user or from the administrator.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace appkit {

struct NSNotification {
    std::string name;
    std::map<std::string, std::string> userInfo;
};

class DistributedNotificationCenter {
  public:
    using Handler = std::function<void(const NSNotification&)>;
    virtual ~DistributedNotificationCenter() = default;
    virtual void addObserver(const void* observer, const std::string& name, Handler handler) = 0;
    virtual void removeObserver(const void* observer) = 0;
    // Delivers at once, on the UI thread, what has arrived and not been delivered yet: a caller that learns
    // of an event which happened after a post (the poster ended) sees the post first.
    virtual void deliverPending() {}
};

// One notification as one line of text, and back. Decoding refuses a line that is not one.
std::string EncodeNotification(const NSNotification& note);
std::optional<NSNotification> DecodeNotification(std::string_view line);

// The calling user's folder of observer sockets: "portavo-notifications" in XDG_RUNTIME_DIR when that is a
// folder of this user, else in /run/user/<uid> when that is one, else /tmp/portavo-notifications-<uid>. It
// must be a real folder (not a link) of the calling user that nobody else may enter; `create` makes it
// (mode 0700) when it is missing.
std::optional<std::filesystem::path> NotificationDirectory(bool create);

// Sends `note` to every observer socket in `directory` (a folder as NotificationDirectory checks it).
// Sockets left behind by ended programs are removed. Returns how many observers took it.
int PostDistributedNotification(const NSNotification& note, const std::filesystem::path& directory);

// The observing side, in the folder `directory`: delivers on the UI thread of the message loop that exists
// when it is made.
class SocketNotificationCenter : public DistributedNotificationCenter {
  public:
    explicit SocketNotificationCenter(std::filesystem::path directory);
    ~SocketNotificationCenter() override;
    SocketNotificationCenter(const SocketNotificationCenter&) = delete;
    SocketNotificationCenter& operator=(const SocketNotificationCenter&) = delete;

    // False when the socket could not be made (the folder is not as it must be).
    bool listening() const;

    void addObserver(const void* observer, const std::string& name, Handler handler) override;
    void removeObserver(const void* observer) override;
    void deliverPending() override;

    struct State;

  private:
    std::shared_ptr<State> state_;
    struct Watcher;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace appkit
