#pragma once
// Files written, made and removed without following links planted in their way.
//
// A file is replaced whole or not at all: its new content goes to a temporary file beside it, made afresh (a
// link or file already at that name is removed, never written through), flushed to disk, and renamed over the
// old one; a link at the file's own name is replaced by the file, never followed.
//
// Trees beneath a folder (an installation's root) are walked from an open descriptor one name at a time: a
// link met on the way stops the walk, so that nothing reached through one is made, written or removed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace runtime {

// Owns one file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release();

  private:
    int fd_ = -1;
};

// Writes all of `text` to `fd`, again after an interruption. False with errno set when a write fails (EIO
// when the descriptor takes nothing).
bool WriteAll(int fd, std::string_view text);

// Replaces `file` with `content`, which it then holds with `mode`. The temporary file is
// TemporaryNameOf(file's name): no two writes in progress share one, so writes of several threads go on side
// by side. The folders above `file` are reached as named (the caller chose them). False, with `failure`
// saying which step failed on which file and why, when `file` could not be replaced (it is then as it was) or
// when the folder could not be synced after the rename (it then holds the new content, which a crash may
// undo).
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view content, unsigned mode,
                         std::string& failure);
// The same for `name` in the open folder `folder`; `shown` names the folder in `failure`.
bool WriteFileAtomicallyAt(int folder, const std::string& name, std::string_view content, unsigned mode,
                           std::string& failure, std::string_view shown = {});

// The temporary a write of `name` made by the calling thread goes through: "<name>.tmp-<process>-<thread>".
std::string TemporaryNameOf(const std::string& name);

// Reads `name` in the open folder `folder` whole, not through a link there (ELOOP) and not beyond `limit`
// bytes (EFBIG).
std::optional<std::string> ReadFileAt(int folder, const std::string& name, std::size_t limit,
                                      std::error_code& error);

// Why ReadFileAt failed, as the words that follow the file's name in a message: "is not a regular file", "is
// larger than 1048576 bytes" (for a `limit` of 1 MiB), "is a link, which is never followed", or the system's
// reason.
std::string WhyNotRead(const std::error_code& error, std::size_t limit);

// The lines of `text` (LF or CR LF), handed to `line` one at a time without copying; a last line without its
// LF counts.
template <class Line>
void ForEachLine(std::string_view text, Line&& line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view one = text.substr(0, end);
        if (!one.empty() && one.back() == '\r') {
            one.remove_suffix(1);
        }
        line(one);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// The folder `path` opened as named (links followed: the caller chose it).
UniqueFd OpenFolder(const std::filesystem::path& path, std::error_code& error);

// The folder `relative` (names separated by '/'; "." and ".." are refused) beneath the open folder `base`,
// opened one name at a time, never through a link. With `make`, missing folders are made with `mode`;
// without it a missing one ends the walk (ENOENT). On failure `reached` is `relative` up to the name where
// the walk stopped, and `error` is ELOOP when that name is a link.
UniqueFd OpenFolderBeneath(int base, std::string_view relative, bool make, unsigned mode,
                           std::string& reached, std::error_code& error);

// `path` as it lies beneath the folder `base`, for messages and for opening by name: "/r" and "/a/b" (or
// "a/b") give "/r/a/b"; a base of "/" gives "/a/b".
std::string PathBeneath(std::string_view base, std::string_view path);
// Why OpenFolderBeneath stopped at `reached` beneath the folder `base`, as a message.
std::string WhyNotReached(std::string_view base, std::string_view reached, const std::error_code& error);

// Removes `name` from the open folder `folder` and, when it is a folder, everything in it. A link is
// removed, never what it names; a missing `name` is no failure. On failure `where` names the entry (from
// `name` down) that could not be removed.
bool RemoveTreeAt(int folder, const std::string& name, std::string& where, std::error_code& error);

// Whether RemoveTreeAt could remove `name` from the open folder `folder` and everything in it, as far as the
// rights of this process, a sticky folder and the flags that make an entry immutable or append-only tell
// before anything is touched; nothing is changed. A missing `name` can be removed. False with `where` naming
// the entry (from `name` down) that could not go and `error` why (EACCES, EPERM, EROFS or what the look
// failed with). A mount point is not found out here: its removal fails when it is tried.
bool RemovableTreeAt(int folder, const std::string& name, std::string& where, std::error_code& error);

// One entry a copy has made: its folder and name, and a descriptor of it (-1 for a link).
struct CopiedEntry {
    int folder;
    const std::string& name;
    int fd;
};

// Copies the folder `from` (reached as named) as the new `name` into the open folder `folder`. Links in the
// tree are copied as links and never followed; anything but folders, files and links fails the copy
// (ENOTSUP). Folders and files get `mode`, or their source's mode when none is given. `made` (when set) is
// told of every entry once it is complete, the top last; false from it stops the copy (ECANCELED). On
// failure `where` names the entry (from `name` down) where it stopped; what was made stays for the caller to
// remove.
bool CopyTreeAt(const std::filesystem::path& from, int folder, const std::string& name,
                std::optional<unsigned> mode, const std::function<bool(const CopiedEntry&)>& made,
                std::string& where, std::error_code& error);

}  // namespace runtime
