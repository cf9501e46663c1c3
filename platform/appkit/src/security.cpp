/*
 * Exposes an authorization-session interface that hands privileged tool launches to a pluggable
 * PrivilegeBackend, and defines two such backends. Sessions are heap records kept in one
 * mutex-guarded registry; every call checks that its handle is still in that registry before
 * touching it. A session is usable for execution only after AuthorizationCopyRights has had the
 * backend grant every requested right, which sets its obtained flag. Backends start the tool as a
 * child process and hand it to a ToolWatch, whose per-child threads wait for exit and deliver the
 * exit code on the message loop that was current when the backend was built.
 */
#include "appkit/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "appkit/foundation.h"
#include "runtime/message_loop.h"
#include "runtime/process.h"
#include "runtime/thread.h"

struct appkit::AuthorizationOpaqueRef {
    bool obtained = false;
};

namespace appkit {

namespace {

// Shared by every session call; mu guards both the open list and the backend pointer, and a handle
// counts as valid only while its record is in open.
struct Sessions {
    std::mutex mu;
    std::vector<std::unique_ptr<AuthorizationOpaqueRef>> open;
    PrivilegeBackend* backend = nullptr;
};

Sessions& TheSessions() {
    static Sessions s;
    return s;
}

bool IsOpen(Sessions& s, AuthorizationRef ref) {
    return std::any_of(s.open.begin(), s.open.end(), [&](const auto& p) { return p.get() == ref; });
}

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kSudo = "/usr/bin/sudo";

}  // namespace

// A new session is registered before any rights are requested, so it stays open and must still be
// freed even when the rights request fails.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const void* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
    if (authorization == nullptr) {
        return errAuthorizationInvalidRef;
    }
    Sessions& s = TheSessions();
    {
        std::lock_guard lock(s.mu);
        s.open.push_back(std::make_unique<AuthorizationOpaqueRef>());
        *authorization = s.open.back().get();
    }
    if (rights != nullptr && rights->count > 0) {
        return AuthorizationCopyRights(*authorization, rights, environment, flags, nullptr);
    }
    return errAuthorizationSuccess;
}

// The backend is copied under the lock and Obtain runs unlocked, so a slow or interactive backend
// does not block other session calls. Rights are all-or-nothing: with two items where the second
// fails, that status is returned and obtained stays false. Null or empty rights succeed without
// setting obtained.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const void*, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
    if (authorizedRights != nullptr) {
        *authorizedRights = nullptr;
    }
    Sessions& s = TheSessions();
    PrivilegeBackend* backend = nullptr;
    {
        std::lock_guard lock(s.mu);
        if (!IsOpen(s, authorization)) {
            return errAuthorizationInvalidRef;
        }
        backend = s.backend;
    }
    // With no backend installed every request is refused, even an empty one.
    if (backend == nullptr) {
        return errAuthorizationDenied;
    }
    if (rights == nullptr || rights->count == 0 || rights->items == nullptr) {
        return errAuthorizationSuccess;
    }
    for (std::uint32_t i = 0; i < rights->count; ++i) {
        const char* name = rights->items[i].name;
        const OSStatus status = backend->Obtain(name != nullptr ? name : "", flags);
        if (status != errAuthorizationSuccess) {
            return status;
        }
    }
    // The session may have been freed while Obtain ran unlocked, so it is looked up again before
    // its record is written.
    std::lock_guard lock(s.mu);
    if (IsOpen(s, authorization)) {
        authorization->obtained = true;
    }
    return errAuthorizationSuccess;
}

// Needs a session whose rights were granted. arguments is read as a null-terminated array; a null
// array means no arguments.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags, char* const* arguments,
                                            std::FILE** communicationsPipe) {
    if (communicationsPipe != nullptr) {
        *communicationsPipe = nullptr;
    }
    Sessions& s = TheSessions();
    PrivilegeBackend* backend = nullptr;
    {
        std::lock_guard lock(s.mu);
        if (!IsOpen(s, authorization)) {
            return errAuthorizationInvalidRef;
        }
        if (!authorization->obtained || s.backend == nullptr) {
            return errAuthorizationDenied;
        }
        backend = s.backend;
    }
    if (pathToTool == nullptr) {
        return errAuthorizationToolExecuteFailure;
    }
    std::vector<std::string> args;
    for (char* const* a = arguments; a != nullptr && *a != nullptr; ++a) {
        args.emplace_back(*a);
    }
    return backend->Execute(pathToTool, args);
}

// Destroys the record, so the handle must not be used afterwards; freeing it twice returns
// errAuthorizationInvalidRef.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
    Sessions& s = TheSessions();
    std::lock_guard lock(s.mu);
    const auto it =
        std::find_if(s.open.begin(), s.open.end(), [&](const auto& p) { return p.get() == authorization; });
    if (it == s.open.end()) {
        return errAuthorizationInvalidRef;
    }
    s.open.erase(it);
    return errAuthorizationSuccess;
}

// Returns the previous backend so a caller can restore it; sessions that already obtained rights
// keep them under the new backend.
PrivilegeBackend* SetPrivilegeBackend(PrivilegeBackend* backend) {
    Sessions& s = TheSessions();
    std::lock_guard lock(s.mu);
    return std::exchange(s.backend, backend);
}

// Captures the message loop of the constructing thread so exit reports run there; if there is
// none, the handler runs on the waiter thread itself.
class ToolWatch {
  public:
    explicit ToolWatch(ToolEndHandler onEnd)
        : onEnd_(std::move(onEnd)),
          loop_(runtime::MessageLoop::Current()),
          alive_(std::make_shared<bool>(true)) {}
    // alive_ is cleared first so reports already posted to the loop become no-ops, then every
    // waiter thread is stopped and joined before the waiters and the handler they reach through
    // watch are destroyed.
    ~ToolWatch() {
        *alive_ = false;
        for (auto& w : waiters_) {
            w->Terminate();
            w->WaitFor();
        }
    }
    ToolWatch(const ToolWatch&) = delete;
    ToolWatch& operator=(const ToolWatch&) = delete;

    void Watch(runtime::ChildProcess child) {
        waiters_.push_back(std::make_unique<Waiter>(std::move(child), this));
        waiters_.back()->Start();
    }

  private:
    struct Waiter : runtime::Thread {
        Waiter(runtime::ChildProcess c, ToolWatch* owner) : child(std::move(c)), watch(owner) {}
        ~Waiter() override {
            Terminate();
            WaitFor();
        }
        // Blocks until the child's end descriptor becomes readable, then reaps the child and
        // reports its exit code once. A negative descriptor or a failed wait ends the thread
        // without any report.
        void Execute() override {
            pollfd p{child.EndDescriptor(), POLLIN, 0};
            while (!Terminated() && p.fd >= 0) {
                const runtime::WaitResult r = runtime::WaitFds(std::span(&p, 1), -1);
                if (r == runtime::WaitResult::Failed) {
                    return;
                }
                if (r == runtime::WaitResult::Ready) {
                    watch->Report(runtime::ExitCodeOf(child.Wait()));
                    return;
                }
            }
        }
        runtime::ChildProcess child;
        ToolWatch* watch;
    };

    void Report(int exitCode) {
        if (!onEnd_) {
            return;
        }
        if (loop_ == nullptr) {
            onEnd_(exitCode);
            return;
        }
        // The handler and flag are copied into the task because the ToolWatch may be gone when the
        // loop runs it.
        loop_->Post([onEnd = onEnd_, alive = alive_, exitCode] {
            if (*alive) {
                onEnd(exitCode);
            }
        });
    }

    ToolEndHandler onEnd_;
    runtime::MessageLoop* loop_;
    std::shared_ptr<bool> alive_;
    std::vector<std::unique_ptr<Waiter>> waiters_;
};

namespace {

// On success the child is owned by the watch; on failure the error is logged and nothing is
// watched.
OSStatus StartWatched(ToolWatch& watch, const std::string& program, const std::vector<std::string>& argv) {
    std::error_code error;
    runtime::ChildProcess child = runtime::ChildProcess::Start(program, argv, error);
    if (!child.Valid()) {
        NSLog("Cannot start %s: %s", program.c_str(), error.message().c_str());
        return errAuthorizationToolExecuteFailure;
    }
    watch.Watch(std::move(child));
    return errAuthorizationSuccess;
}

}  // namespace

StagedPrivileges::StagedPrivileges(std::vector<std::string> leading, ToolEndHandler onEnd)
    : leading_(std::move(leading)), watch_(std::make_unique<ToolWatch>(std::move(onEnd))) {}

StagedPrivileges::~StagedPrivileges() = default;

// Grants every right unconditionally; the actual gatekeeping is left to the staged tool.
OSStatus StagedPrivileges::Obtain(std::string_view, AuthorizationFlags) {
    return errAuthorizationSuccess;
}

// Builds argv as the tool, the leading options, a "--", then the caller's arguments; tool "/t",
// leading {"-v"}, arguments {"a"} gives {"/t", "-v", "--", "a"}.
OSStatus StagedPrivileges::Execute(const std::string& tool, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), leading_.begin(), leading_.end());
    argv.push_back("--");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return StartWatched(*watch_, tool, argv);
}

SystemPrivileges::SystemPrivileges(std::filesystem::path helper, Elevation elevation, ToolEndHandler onEnd)
    : helper_(std::move(helper)),
      elevation_(elevation),
      watch_(std::make_unique<ToolWatch>(std::move(onEnd))) {}

SystemPrivileges::~SystemPrivileges() = default;

// Only the execute right is granted, and only when both the chosen elevation program and the
// helper pass UnfitForPrivilege with the owner argument's default.
OSStatus SystemPrivileges::Obtain(std::string_view right, AuthorizationFlags) {
    if (right != kAuthorizationRightExecute) {
        return errAuthorizationDenied;
    }
    const char* elevator = elevation_ == Elevation::Pkexec ? kPkexec : kSudo;
    for (const std::filesystem::path& p : {std::filesystem::path(elevator), helper_}) {
        if (std::optional<std::string> why = UnfitForPrivilege(p)) {
            NSLog("%s cannot be run with the administrator's rights: %s", p.c_str(), why->c_str());
            return errAuthorizationDenied;
        }
    }
    return errAuthorizationSuccess;
}

// Only the configured helper may run, compared after lexical normalization, and its path is
// checked again at launch since the files may have changed since Obtain. With sudo the line is
// sudo -- helper -- args; with pkexec it is pkexec helper -- args.
OSStatus SystemPrivileges::Execute(const std::string& tool, const std::vector<std::string>& arguments) {
    if (std::filesystem::path(tool).lexically_normal() != helper_.lexically_normal()) {
        NSLog("Only the installed helper %s runs with the administrator's rights, not %s", helper_.c_str(),
              tool.c_str());
        return errAuthorizationToolExecuteFailure;
    }
    if (std::optional<std::string> why = UnfitForPrivilege(helper_)) {
        NSLog("%s cannot be run with the administrator's rights: %s", helper_.c_str(), why->c_str());
        return errAuthorizationToolExecuteFailure;
    }
    std::vector<std::string> argv;
    if (elevation_ == Elevation::Pkexec) {
        argv = {kPkexec, helper_.string()};
    } else {
        argv = {kSudo, "--", helper_.string()};
    }
    argv.push_back("--");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return StartWatched(*watch_, argv.front(), argv);
}

// Checks every prefix of the normalized path, starting at the root: "/opt/h/tool" checks "/",
// "/opt", "/opt/h" and "/opt/h/tool". Each must exist without being a symbolic link (lstat does
// not follow them), belong to owner and not be writable by group or others. Inner steps must be
// folders and the last a regular file with the owner's execute bit. Returns the first reason
// found, or nullopt if all pass.
std::optional<std::string> UnfitForPrivilege(const std::filesystem::path& path, unsigned owner) {
    if (!path.is_absolute()) {
        return "the path is not absolute";
    }
    std::filesystem::path walked = "/";
    const std::filesystem::path normal = path.lexically_normal();
    std::vector<std::filesystem::path> steps{walked};
    for (const auto& part : normal.relative_path()) {
        walked /= part;
        steps.push_back(walked);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        struct stat st {};
        if (::lstat(steps[i].c_str(), &st) != 0) {
            return steps[i].string() + " is missing";
        }
        if (S_ISLNK(st.st_mode)) {
            return steps[i].string() + " is a link";
        }
        if (st.st_uid != owner) {
            return steps[i].string() + " belongs to another account";
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return steps[i].string() + " may be changed by others";
        }
        const bool last = i + 1 == steps.size();
        if (!last && !S_ISDIR(st.st_mode)) {
            return steps[i].string() + " is not a folder";
        }
        if (last && (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)) {
            return steps[i].string() + " is not a program";
        }
    }
    return std::nullopt;
}

}  // namespace appkit
