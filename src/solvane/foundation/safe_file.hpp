#pragma once
// Private files in places others may write to (/tmp, state directories): written
// through a temporary file and an atomic rename, never through a symbolic link,
// read only when nobody but us could have written them.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "solvane/foundation/errors.hpp"

namespace solvane {

// A file descriptor closed on every path out; close() errors are checked
// where they matter (writing).
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  // Closes the one held, if any, and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives up the descriptor without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

// A file or directory could not be created, written, read or removed.
// what() is "<path> <reason>"; reason() alone lets callers put their own words first.
class SafeFileError : public SolvaneError {
 public:
  SafeFileError(std::string path, std::string reason);
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// The file is there but may have been planted or altered by someone else: a
// symbolic link, not a regular file, another user's, or writable by group or others.
class UntrustedFileError : public SafeFileError {
 public:
  using SafeFileError::SafeFileError;
};

// Creates the directory and any missing parents with mode 0700; existing ones are
// left as they are. Throws SafeFileError when a part cannot be created or is not a directory.
void ensure_private_dir(const std::string& path);

// Whether `path` is a directory that nobody but us (and root) can change, so
// that nobody else can remove, replace or plant what is in it: reached without
// a symbolic link, ours, writable by nobody else; every directory above it
// belongs to us or root and is writable by nobody else unless sticky (as /tmp
// is), and a symbolic link above it belongs to us or root. False when it does
// not exist; the directories above are checked all the same. Throws
// UntrustedFileError naming the directory that fails the check, SafeFileError
// when one cannot be examined.
bool check_private_dir(const std::string& path);

// Replaces `path` with `content` at once (temporary file in the same directory, fsync,
// rename) with exactly `mode`. A symbolic link at `path` is replaced, never followed.
// The directory must exist. Throws SafeFileError.
void write_file_atomic(const std::string& path, std::string_view content, mode_t mode = 0600);

// The file's content; no value when it does not exist. Throws UntrustedFileError
// when it exists but is not a regular file of ours that only we can write, and
// SafeFileError when it cannot be read or holds more than `max_size` bytes.
std::optional<std::string> read_trusted_file(const std::string& path,
                                             std::size_t max_size = std::numeric_limits<std::size_t>::max());

// A file that must not be removed, replaced or planted by anyone else (what
// the daemon trusts across restarts): read only from a directory that passes
// check_private_dir, as read_trusted_file reads it. No value when the
// directory or the file does not exist. Throws as those two do.
std::optional<std::string> read_private_file(const std::string& path,
                                             std::size_t max_size = std::numeric_limits<std::size_t>::max());
// Writes such a file: creates its directory when missing (ensure_private_dir),
// checks it as check_private_dir does (somebody may have been first), then
// write_file_atomic with mode 0600 and syncs the directory, so that the new
// file outlasts a power cut once this returns. Throws SafeFileError.
void write_private_file(const std::string& path, std::string_view content);

// Where short-lived working files go: $TMPDIR when it names an absolute path,
// else /tmp.
std::string temp_files_dir();

// Removes `path` if it is a regular file and says whether it did; a symbolic link,
// a directory or anything else is left in place. Throws SafeFileError when unlinking fails.
bool remove_regular_file(const std::string& path);

// Moves `path` aside to `path` + `suffix`, or, when that name is taken, to it
// with "-2" up to "-9" appended; never replaces a file and never follows a
// link (a link is moved itself). Returns the new path. Throws SafeFileError
// when it cannot be moved or every name is taken.
std::string set_aside_file(const std::string& path, const std::string& suffix);

// Takes an exclusive lock (flock) on the lock file `path`, created with mode
// 0600 and never through a symbolic link, and hands its descriptor to
// `lock`, which holds the lock until it closes. False when another open of
// the file holds it, in this process or another. Throws SafeFileError when
// it cannot be opened or is not a regular file of ours.
bool try_lock_file(const std::string& path, OwnedFd& lock);

}  // namespace solvane
