#pragma once
// File helpers with the semantics the toolkit relies on. Failures throw platform::Error with the errno as code
// (domain "POSIX").
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

namespace stdfs = std::filesystem;

bool exists(const stdfs::path& p);
bool isDirectory(const stdfs::path& p);
// Creates the folder and any missing parents; succeeds when it already exists as a folder.
void createDirectories(const stdfs::path& p);
// Writes via a temporary file in the same folder and rename(2), so readers never see a partial file.
void atomicWrite(const stdfs::path& p, std::string_view bytes);
void writeFile(const stdfs::path& p, std::string_view bytes);
// A folder is an unreadable file: readFile throws (EISDIR), tryReadFile gives nothing.
std::string readFile(const stdfs::path& p);
std::optional<std::string> tryReadFile(const stdfs::path& p);

// What readSmallRegularFile found.
struct SmallFile {
    enum class State {
        absent,    // nothing at the path (or a parent is no folder)
        unusable,  // a folder, a symbolic link, a FIFO, a device or a socket, or a file larger than the bound
        failed,    // an error other than absence (`error` holds errno)
        read,      // `bytes` holds the whole file
    };
    State state = State::absent;
    std::string bytes;
    int error = 0;
};
// An exclusive flock on a lock file that its holder removes when it lets go (releaseLockFile), so that none stays
// behind. The file is made when missing (with `mode`) and never opened through a symbolic link. A lock taken on a file
// that is no longer the one at the path (its holder removed it meanwhile) guards nothing and is taken again on the
// path's file. While another holds the lock, `wait(first)` runs each time it is found taken (`first` the first time):
// it sleeps and returns true to try again, returns false to give up, or throws (the descriptor is closed first).
struct LockFileHold {
    int descriptor = -1;        // the held lock; -1 when none
    bool heldElsewhere = false; // `wait` gave up
    int error = 0;              // why no lock could be had here (cannot be made, no locks on this file system)
};
LockFileHold lockFile(const stdfs::path& file, mode_t mode, const std::function<bool(bool first)>& wait);
// Removes the lock file while still holding it, then lets go.
void releaseLockFile(const stdfs::path& file, int descriptor);

// Reads a small regular file that outside hands may have replaced by anything: never through a symbolic link, never
// opening what is no regular file (a FIFO would block, a device never end), and never more than `maxBytes` (a larger
// file, or one that grows past the bound while read, is unusable and costs one stat).
SmallFile readSmallRegularFile(const stdfs::path& p, std::uintmax_t maxBytes);
// The atomic writer's temporary files of `target` ("<name>.tmp-<10 letters or digits>") left behind by a killed
// writer: those no process holds a lock on and that were last written a minute or more ago. A write in progress in
// another process keeps its file. Best effort: errors are ignored. atomicWrite calls it after each write; code that
// removes a target written atomically calls it to remove what earlier writes of it left.
void removeStaleTemporaries(const stdfs::path& target);
// Removes a file or a folder tree; succeeds when nothing is there.
void removeAll(const stdfs::path& p);
// Moves `from` to `to`; fails (throws) when `to` already exists, as the platform's move does.
void moveNoReplace(const stdfs::path& from, const stdfs::path& to);
std::optional<std::uintmax_t> fileSize(const stdfs::path& p);
// A new empty folder under the temporary folder, with the given name prefix.
stdfs::path makeTemporaryDirectory(const std::string& prefix);

// True when `candidate`, after lexical normalisation, stays inside `root` (equal or below). No symlinks resolved.
bool isWithin(const stdfs::path& root, const stdfs::path& candidate);
// True when `component` is a single safe relative path component: non-empty, not "." or "..", no '/' or NUL.
bool isSafeComponent(std::string_view component);
// True for a relative path whose every component is safe (no absolute path, no "..", no empty components).
bool isSafeRelativePath(std::string_view relative);

// Removes a folder tree when destroyed (tests and temporary work folders).
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "sonavex-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

}  // namespace platform::fs
