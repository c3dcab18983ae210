#pragma once
// An exclusive, non-blocking advisory file lock (flock) held while the object lives. The application uses it for
// the single-instance guarantee and to probe whether the host is installing an update. The lock is on the file that
// is at the path once it is taken: a file removed or replaced between the open and the lock is locked again.

#include <filesystem>
#include <memory>
#include <optional>

namespace corvane {

class InstanceLock {
public:
    /// Why a lock could not be taken.
    enum class Failure {
        heldElsewhere,  // another open file holds the lock
        unusable,       // the file could not be opened or locked at all (missing folder, no access, a symlink...)
    };

    /// Takes the lock on `path` (creating the file with mode 0600, never following a symlink at the last
    /// component) or throws `CorvaneError::unavailable`.
    explicit InstanceLock(const std::filesystem::path& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    /// The same as the constructor, but tells apart a lock held by someone else from a file that cannot be used.
    struct Attempt {
        std::unique_ptr<InstanceLock> lock;  // set on success
        Failure failure = Failure::unusable;  // meaningful only without a lock
        int error = 0;                        // errno of the failing call
    };
    static Attempt attempt(const std::filesystem::path& path);
    /// Also locks `guardFolder` first (when given) and holds both, so that removing or replacing the lock file, or
    /// anything else inside that folder, while the lock is held lets no second process in. The single-instance lock
    /// guards with the storage root itself: its lock file is in the root's "tmp" folder, which can be renamed or
    /// made again as well.
    static Attempt attempt(const std::filesystem::path& path, const std::optional<std::filesystem::path>& guardFolder);

    int descriptor() const noexcept { return descriptor_; }
    /// Whether the locked file is still the one at `path` (not removed or replaced since).
    bool stillAt(const std::filesystem::path& path) const;

private:
    InstanceLock() = default;
    int descriptor_ = -1;
    int folderDescriptor_ = -1;
};

}  // namespace corvane
