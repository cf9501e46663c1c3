#pragma once
// The Security framework's authorization calls, in their shapes: a program obtains the administrator's
// right and runs a tool with it.
//
// What stands behind them is a privilege backend. The staged backend needs no privilege: it runs the tool
// as the user, telling it the staging folder. The system backend runs only one fixed tool, which must be
// owned by the administrator and writable by nobody else, through pkexec or sudo, which ask for the
// password. Without a backend every request is denied.
//
// The end of a started tool is reported on the UI thread of the message loop that existed when the backend
// was made, so that a front end learns of a tool that ended without a word.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appkit {

using OSStatus = std::int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;

using AuthorizationFlags = std::uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1 << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1 << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1 << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1 << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1 << 4;

inline constexpr const char* kAuthorizationRightExecute = "system.privilege.admin";

struct AuthorizationItem {
    const char* name = nullptr;
    std::size_t valueLength = 0;
    void* value = nullptr;
    std::uint32_t flags = 0;
};

struct AuthorizationRights {
    std::uint32_t count = 0;
    AuthorizationItem* items = nullptr;
};

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;  // names a session kept by the framework until freed

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const void* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const void* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);
// `arguments` ends with a null pointer. The tool runs on; this returns once it has started.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            std::FILE** communicationsPipe);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

class PrivilegeBackend {
  public:
    virtual ~PrivilegeBackend() = default;
    // Obtains `right` for the session.
    virtual OSStatus Obtain(std::string_view right, AuthorizationFlags flags) = 0;
    // Starts `tool` with `arguments` once the right was obtained.
    virtual OSStatus Execute(const std::string& tool, const std::vector<std::string>& arguments) = 0;
};

// Installs a backend; returns the one it replaces.
PrivilegeBackend* SetPrivilegeBackend(PrivilegeBackend* backend);

// Called on the UI thread with the exit code of a started tool once it has ended.
using ToolEndHandler = std::function<void(int exitCode)>;

// Watches started tools until they end; reports through its handler while it lives.
class ToolWatch;

// Runs the tool as the calling user: `leading` (what stages the tool's work, such as the folder it works
// in), then "--", then the arguments.
class StagedPrivileges : public PrivilegeBackend {
  public:
    StagedPrivileges(std::vector<std::string> leading, ToolEndHandler onEnd);
    ~StagedPrivileges() override;
    OSStatus Obtain(std::string_view right, AuthorizationFlags flags) override;
    OSStatus Execute(const std::string& tool, const std::vector<std::string>& arguments) override;

  private:
    std::vector<std::string> leading_;
    std::unique_ptr<ToolWatch> watch_;
};

enum class Elevation { Pkexec, Sudo };

// Runs only `helper` (an absolute path fixed when the installer was built), through /usr/bin/pkexec or
// /usr/bin/sudo. The helper, and every folder above it, must belong to the administrator and be writable by
// nobody else, and it must be a regular file reached without a link.
class SystemPrivileges : public PrivilegeBackend {
  public:
    SystemPrivileges(std::filesystem::path helper, Elevation elevation, ToolEndHandler onEnd);
    ~SystemPrivileges() override;
    OSStatus Obtain(std::string_view right, AuthorizationFlags flags) override;
    OSStatus Execute(const std::string& tool, const std::vector<std::string>& arguments) override;

  private:
    std::filesystem::path helper_;
    Elevation elevation_;
    std::unique_ptr<ToolWatch> watch_;
};

// Why `path` is not fit to be run with the administrator's rights; nothing when it is. `owner` is the
// account it must belong to (the administrator's outside tests).
std::optional<std::string> UnfitForPrivilege(const std::filesystem::path& path, unsigned owner = 0);

}  // namespace appkit
