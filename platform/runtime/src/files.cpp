/*
 * File operations done relative to open folder descriptors that never follow a link at a name they
 * make, write, copy or remove. WriteFileAtomicallyAt writes whole files through a temporary and a
 * rename; ReadFileAt reads with a size limit; OpenFolderBeneath walks or makes folders one
 * component at a time; RemoveTreeAt and CopyTreeAt recurse through RemoveEntry and Copy.
 * RemovableTreeAt checks, without removing anything, whether RemoveTreeAt could succeed. The
 * public entry points first require a single plain name. Recursive calls report through `where`
 * the path, relative to the first name, of the entry where they stopped.
 */
#include "runtime/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace runtime {

// -1 marks an empty object; nothing is closed for it.
UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor it then keeps.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Hands the descriptor to the caller without closing it.
int UniqueFd::release() {
    return std::exchange(fd_, -1);
}

// Loops over partial writes and retries after EINTR. A write of 0 bytes is reported as EIO, so
// errno is always set when this returns false.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// With O_DIRECTORY and O_NOFOLLOW, a link at the name fails instead of being entered.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads errno at once; it must be called before any other system call can overwrite it.
std::error_code LastError() {
    return {errno, std::generic_category()};
}

// Only used to name files in messages. For example, "/var/x" and "a" give "/var/x/a", and "" and
// "a" give "a".
std::string Joined(std::string_view folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    std::string path(folder);
    if (path.back() != '/') {
        path += '/';
    }
    return path + name;
}

// A single component: not empty, not "." or "..", and holding no slash or NUL.
bool IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string StepFailed(const char* step, const std::string& file) {
    return std::string(step) + " " + file + ": " + std::strerror(errno);
}

// The folder `name` in `folder`; a link there is ELOOP, whatever it names.
UniqueFd OpenChildFolder(int folder, const std::string& name, std::error_code& error) {
    UniqueFd child(::openat(folder, name.c_str(), kFolderFlags));
    if (child) {
        return child;
    }
    error = LastError();
    // The open error alone does not say whether a link was there, so fstatat decides: ELOOP for a
    // link, whatever it names, and ENOTDIR for anything else.
    if (errno == ENOTDIR || errno == ELOOP) {
        struct stat st {};
        const bool link =
            ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        error = std::error_code(link ? ELOOP : ENOTDIR, std::generic_category());
    }
    return child;
}

bool NamesIn(int folder, std::vector<std::string>& names, std::error_code& error) {
    // A descriptor of its own: the listing must not move the caller's.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success fdopendir owns `listed` and closedir closes it; on failure it is closed here.
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (dir == nullptr) {
        error = LastError();
        if (listed >= 0) {
            ::close(listed);
        }
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on error; errno reset to 0 before each call
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            // Names are appended; the caller's vector is not cleared first.
            names.emplace_back(name);
        }
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        error = std::error_code(readError, std::generic_category());
        return false;
    }
    return true;
}

// Removes depth first through descriptors opened without following links, so a link swapped in for
// a folder fails the open instead of being walked. An entry already missing counts as removed.
bool RemoveEntry(int folder, const std::string& name, std::string& where, std::error_code& error) {
    where = name;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = LastError();
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd dir = OpenChildFolder(folder, name, error);
        std::vector<std::string> names;
        if (!dir || !NamesIn(dir.get(), names, error)) {
            return false;
        }
        for (const std::string& child : names) {
            std::string below;
            if (!RemoveEntry(dir.get(), child, below, error)) {
                where = name + "/" + below;
                return false;
            }
        }
    }
    // ENOENT is accepted here too, for an entry that vanished meanwhile.
    if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        error = LastError();
        return false;
    }
    return true;
}

// `mode`, when given, replaces the permission bits of every copied folder and file; otherwise each
// keeps its source's bits. `made` is a reference, so the caller's callback must outlive the Copy.
struct Copy {
    std::optional<unsigned> mode;
    const std::function<bool(const CopiedEntry&)>& made;

    bool Told(int folder, const std::string& name, int fd, std::error_code& error) const {
        // Called once an entry is complete; a false answer stops the whole copy with
        // operation_canceled.
        if (made && !made(CopiedEntry{folder, name, fd})) {
            error = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        return true;
    }

    bool Folder(int source, const struct stat& st, int folder, const std::string& name, std::string& where,
                std::error_code& error) const {
        where = name;
        // Nobody else may enter it until it is complete.
        if (::mkdirat(folder, name.c_str(), 0700) != 0) {
            // mkdirat fails on any existing name, so a copy never merges into what is already
            // there.
            error = LastError();
            return false;
        }
        UniqueFd target = OpenChildFolder(folder, name, error);
        std::vector<std::string> names;
        if (!target || !NamesIn(source, names, error)) {
            return false;
        }
        for (const std::string& child : names) {
            std::string below;
            if (!Entry(source, child, target.get(), below, error)) {
                where = name + "/" + below;
                return false;
            }
        }
        // The final mode is set only after the children are in, so a source folder of 0555 is
        // still filled while the copy is 0700.
        if (::fchmod(target.get(), mode.value_or(st.st_mode & 07777)) != 0) {
            error = LastError();
            return false;
        }
        // Told last, so the callback sees the folder with its contents and final mode.
        return Told(folder, name, target.get(), error);
    }

    bool File(int source, const std::string& name, int target, std::error_code& error) const {
        // O_NONBLOCK keeps a FIFO in the source from holding the open; anything but a regular file
        // is then refused.
        UniqueFd in(::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!in || ::fstat(in.get(), &st) != 0) {
            error = LastError();
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = std::make_error_code(std::errc::not_supported);
            return false;
        }
        // O_EXCL and 0600: the copy never writes over an existing entry and stays private until
        // its mode is set.
        UniqueFd out(
            ::openat(target, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            error = LastError();
            return false;
        }
        std::array<char, 64 * 1024> buffer;
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // errno comes from whichever call failed, the read or the write.
            if (n < 0 || (n > 0 && !WriteAll(out.get(),
                                             std::string_view(buffer.data(), static_cast<std::size_t>(n))))) {
                error = LastError();
                return false;
            }
            if (n == 0) {
                break;
            }
        }
        if (::fchmod(out.get(), mode.value_or(st.st_mode & 07777)) != 0) {
            error = LastError();
            return false;
        }
        return Told(target, name, out.get(), error);
    }

    bool Link(int source, const std::string& name, int target, std::error_code& error) const {
        // A result that fills the whole 4096 bytes may have been cut, so it is refused. The link's
        // text is copied as it is and never followed.
        std::string text(4096, '\0');
        const ssize_t n = ::readlinkat(source, name.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) == text.size()) {
            error = n < 0 ? LastError() : std::make_error_code(std::errc::filename_too_long);
            return false;
        }
        text.resize(static_cast<std::size_t>(n));
        if (::symlinkat(text.c_str(), target, name.c_str()) != 0) {
            error = LastError();
            return false;
        }
        return Told(target, name, -1, error);
    }

    // Types are read with AT_SYMLINK_NOFOLLOW. Devices, FIFOs and sockets give not_supported.
    bool Entry(int source, const std::string& name, int target, std::string& where,
               std::error_code& error) const {
        where = name;
        struct stat st {};
        if (::fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = LastError();
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub = OpenChildFolder(source, name, error);
            return sub && Folder(sub.get(), st, target, name, where, error);
        }
        if (S_ISREG(st.st_mode)) {
            return File(source, name, target, error);
        }
        if (S_ISLNK(st.st_mode)) {
            return Link(source, name, target, error);
        }
        error = std::make_error_code(std::errc::not_supported);
        return false;
    }
};

}  // namespace

// Unique per process and thread, so concurrent writers of one name never share a temporary; for
// example "cfg" in process 1234, thread 1240, gives "cfg.tmp-1234-1240".
std::string TemporaryNameOf(const std::string& name) {
    return name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
}

// The order is create, write, chmod, fsync, close, rename, then fsync the folder. A reader
// therefore sees either the old file or the complete new one. `shown` names the folder in failure
// texts only.
bool WriteFileAtomicallyAt(int folder, const std::string& name, std::string_view content, unsigned mode,
                           std::string& failure, std::string_view shown) {
    failure.clear();
    if (!IsPlainName(name)) {
        failure = "not a file name: \"" + name + "\"";
        return false;
    }
    const std::string temp = TemporaryNameOf(name);
    const std::string tempShown = Joined(shown, temp);
    // Made afresh, never through what already has the name. No write in progress has it (the name is the
    // thread's), so whatever is there was left by a writer that ended before its rename, or is a link: it is
    // removed first; a folder in the way fails the write.
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(folder, temp.c_str(), kCreate, 0600));
    // One retry after removing the leftover. unlinkat without AT_REMOVEDIR fails on a folder, so a
    // folder in the way fails the write.
    if (!fd && errno == EEXIST && ::unlinkat(folder, temp.c_str(), 0) == 0) {
        fd = UniqueFd(::openat(folder, temp.c_str(), kCreate, 0600));
    }
    if (!fd) {
        failure = StepFailed("cannot create", tempShown);
        return false;
    }
    bool ok = true;
    if (!WriteAll(fd.get(), content)) {
        failure = StepFailed("cannot write", tempShown);
        ok = false;
    } else if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        failure = StepFailed("cannot set the mode of", tempShown);
        ok = false;
    } else if (::fsync(fd.get()) != 0) {
        failure = StepFailed("cannot sync", tempShown);
        ok = false;
    }
    // A close failure is reported only when nothing failed before, so the first failure is the one
    // kept.
    if (::close(fd.release()) != 0 && ok) {
        failure = StepFailed("cannot close", tempShown);
        ok = false;
    }
    // A link at the file's name is replaced by the file: rename never follows it.
    if (ok && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        failure = StepFailed("cannot rename", tempShown) + " (to " + name + ")";
        ok = false;
    }
    // On any failure the temporary is removed, and the file's name still holds its old content.
    if (!ok) {
        ::unlinkat(folder, temp.c_str(), 0);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    if (::fsync(folder) != 0) {
        // The new content is already in place here, yet the call reports failure.
        failure = StepFailed("cannot sync the folder of", Joined(shown, name)) +
                  " (it holds the new content, which may not outlast a crash)";
        return false;
    }
    return true;
}

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view content, unsigned mode,
                         std::string& failure) {
    // With no parent the current folder is used. The parent path itself is opened by OpenFolder,
    // which follows links; only the file's own name is never followed.
    const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
    std::error_code error;
    const UniqueFd folder = OpenFolder(parent, error);
    if (!folder) {
        failure = "cannot open the folder " + parent.string() + ": " + error.message();
        return false;
    }
    return WriteFileAtomicallyAt(folder.get(), file.filename().string(), content, mode, failure,
                                 parent.string());
}

// `limit` bounds the total size: with a limit of 10, a 10-byte file is read, while an 11th byte
// gives EFBIG. A link at the name fails through O_NOFOLLOW, and a non-regular file gives
// invalid_argument; WhyNotRead turns these codes into text.
std::optional<std::string> ReadFileAt(int folder, const std::string& name, std::size_t limit,
                                      std::error_code& error) {
    error.clear();
    // Not blocking: a pipe planted at the name must not hold the reader.
    const UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = LastError();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::string content;
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = LastError();
            return std::nullopt;
        }
        if (n == 0) {
            return content;
        }
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            error = std::error_code(EFBIG, std::generic_category());
            return std::nullopt;
        }
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Text meant to follow the file's name, matched to the codes ReadFileAt sets.
std::string WhyNotRead(const std::error_code& error, std::size_t limit) {
    if (error == std::errc::invalid_argument) {
        return "is not a regular file";
    }
    if (error.value() == EFBIG) {
        return "is larger than " + std::to_string(limit) + " bytes";
    }
    if (error.value() == ELOOP) {
        return "is a link, which is never followed";
    }
    return "cannot be read: " + error.message();
}

// Every link along `path` is followed, unlike in OpenFolderBeneath.
UniqueFd OpenFolder(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        error = LastError();
    }
    return fd;
}

// Empty components are skipped, so "a//b/" walks like "a/b". `reached` grows with each component
// before it is tried and so names the one that failed. "." and ".." give invalid_argument. An
// empty `relative` gives a fresh descriptor for `base`.
UniqueFd OpenFolderBeneath(int base, std::string_view relative, bool make, unsigned mode,
                           std::string& reached, std::error_code& error) {
    reached.clear();
    error.clear();
    // A descriptor of its own, so the caller's `base` is neither closed nor moved.
    UniqueFd current(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        error = LastError();
        return current;
    }
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string name(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
        if (name.empty()) {
            continue;
        }
        reached += (reached.empty() ? "" : "/") + name;
        if (!IsPlainName(name)) {
            error = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        UniqueFd next = OpenChildFolder(current.get(), name, error);
        if (!next && make && error == std::errc::no_such_file_or_directory) {
            // EEXIST is accepted for a folder made meanwhile by someone else; it is then reopened
            // without following links, so a link made there is still refused.
            if (::mkdirat(current.get(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
                error = LastError();
                return {};
            }
            error.clear();
            next = OpenChildFolder(current.get(), name, error);
        }
        if (!next) {
            return {};
        }
        current = std::move(next);
    }
    return current;
}

// Slashes at the seam are collapsed. For example, "/srv/" and "/a/b" give "/srv/a/b", and an empty
// base gives "/a/b".
std::string PathBeneath(std::string_view base, std::string_view path) {
    std::string joined(base);
    while (!joined.empty() && joined.back() == '/') {
        joined.pop_back();
    }
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return joined + "/" + std::string(path);
}

std::string WhyNotReached(std::string_view base, std::string_view reached, const std::error_code& error) {
    const std::string where = PathBeneath(base, reached);
    // The ELOOP that OpenChildFolder sets for a link.
    if (error == std::errc::too_many_symbolic_link_levels) {
        return where + " is a link: nothing is made, written or removed through a link";
    }
    return "cannot open the folder " + where + ": " + error.message();
}

bool RemoveTreeAt(int folder, const std::string& name, std::string& where, std::error_code& error) {
    error.clear();
    where = name;
    if (!IsPlainName(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return RemoveEntry(folder, name, where, error);
}

namespace {

struct Looked {
    mode_t mode = 0;
    uid_t uid = 0;
    bool unchangeable = false;  // immutable or append-only: nothing in or of it may be removed
};

// Looks at the entry itself, never through a link. AT_EMPTY_PATH with "" looks at `folder` itself.
// An attribute counts only when statx reports it as supported and it is set.
bool Look(int folder, const char* name, int flags, Looked& looked) {
    struct statx sx {};
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_UID, &sx) != 0) {
        return false;
    }
    constexpr std::uint64_t kUnchangeable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    looked.mode = sx.stx_mode;
    looked.uid = sx.stx_uid;
    looked.unchangeable = (sx.stx_attributes_mask & sx.stx_attributes & kUnchangeable) != 0;
    return true;
}

// `name` in `folder` (looked at as `parent`), which this process may change: whether the entry may go.
bool Removable(int folder, const Looked& parent, const std::string& name, std::string& where,
               std::error_code& error) {
    where = name;
    // Mirrors RemoveEntry's walk without removing anything: a missing entry passes, and each entry
    // is checked before its contents.
    Looked entry;
    if (!Look(folder, name.c_str(), 0, entry)) {
        if (errno == ENOENT) {
            return true;
        }
        error = LastError();
        return false;
    }
    // In a sticky folder only the entry's owner, the folder's owner and the administrator remove it.
    const uid_t self = ::geteuid();
    // The administrator, an effective user ID of 0, is exempt from the sticky rule, but not from
    // the immutable and append-only attributes.
    if (entry.unchangeable ||
        ((parent.mode & S_ISVTX) != 0 && self != 0 && entry.uid != self && parent.uid != self)) {
        error = std::error_code(EPERM, std::generic_category());
        return false;
    }
    if (!S_ISDIR(entry.mode)) {
        return true;
    }
    UniqueFd dir = OpenChildFolder(folder, name, error);
    std::vector<std::string> names;
    if (!dir || !NamesIn(dir.get(), names, error)) {
        return false;
    }
    // Only a folder with contents needs write and search permission of its own; an empty one goes
    // by its parent's permission alone.
    if (!names.empty() && ::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        error = LastError();
        return false;
    }
    for (const std::string& child : names) {
        std::string below;
        // The entry is passed as the parent of its children for their sticky check.
        if (!Removable(dir.get(), entry, child, below, error)) {
            where = name + "/" + below;
            return false;
        }
    }
    return true;
}

}  // namespace

bool RemovableTreeAt(int folder, const std::string& name, std::string& where, std::error_code& error) {
    error.clear();
    where = name;
    if (!IsPlainName(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    Looked parent;
    Looked entry;
    // The entry is looked at first, so a missing tree succeeds before the folder is examined at
    // all.
    if (!Look(folder, name.c_str(), 0, entry)) {
        if (errno == ENOENT) {
            return true;
        }
        error = LastError();
        return false;
    }
    if (!Look(folder, "", AT_EMPTY_PATH, parent)) {
        error = LastError();
        return false;
    }
    if (parent.unchangeable) {
        error = std::error_code(EPERM, std::generic_category());
        return false;
    }
    // Effective IDs decide, as they would for the real removal.
    if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        error = LastError();
        return false;
    }
    return Removable(folder, parent, name, where, error);
}

// `from` is opened following links; below it nothing is followed. The top copy is made as `name`
// in `folder`, and whatever was copied before a failure stays in place.
bool CopyTreeAt(const std::filesystem::path& from, int folder, const std::string& name,
                std::optional<unsigned> mode, const std::function<bool(const CopiedEntry&)>& made,
                std::string& where, std::error_code& error) {
    where = name;
    if (!IsPlainName(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const UniqueFd source = OpenFolder(from, error);
    struct stat st {};
    if (!source || ::fstat(source.get(), &st) != 0) {
        // OpenFolder has already set `error` when it failed; only an fstat failure still needs
        // errno.
        if (!error) {
            error = LastError();
        }
        return false;
    }
    const Copy copy{mode, made};
    return copy.Folder(source.get(), st, folder, name, where, error);
}

}  // namespace runtime
