#include "solvane/foundation/safe_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace solvane {

namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const auto n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "1 MiB" for a round size, else the bytes.
std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// What `fd` (opened from `path`) is: UntrustedFileError unless a regular file of ours.
struct stat own_regular_file(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw SafeFileError(path, "cannot be examined: " + error_text(errno));
  if (!S_ISREG(st.st_mode)) throw UntrustedFileError(path, "is not a regular file; refusing to trust it");
  if (st.st_uid != ::geteuid()) throw UntrustedFileError(path, "belongs to another user; refusing to trust it");
  return st;
}

// A directory above a private one: others must not be able to swap what we
// reach through it. Missing ones are fine: we would create them.
void check_dir_above(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw SafeFileError(dir, "cannot be examined: " + error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // Where it leads is checked on the resolved path.
    if (!trusted_owner(st.st_uid)) throw UntrustedFileError(dir, "is another user's symbolic link; refusing to trust it");
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw SafeFileError(dir, "is not a directory");
  if (!trusted_owner(st.st_uid)) throw UntrustedFileError(dir, "belongs to another user; refusing to trust it");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    throw UntrustedFileError(dir, "is writable by group or others; refusing to trust it");
  }
}

// Every directory above `path`, nearest first, down to "/".
void check_dirs_above(const std::filesystem::path& path) {
  for (auto dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    check_dir_above(dir.string());
    if (dir == dir.root_path()) break;
  }
}

}  // namespace

SafeFileError::SafeFileError(std::string path, std::string reason)
    : SolvaneError(path + " " + reason), path_(std::move(path)), reason_(std::move(reason)) {}

void ensure_private_dir(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) throw SafeFileError(dir, "cannot be examined: " + error_text(errno));
    const auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) ensure_private_dir(dir.substr(0, slash));
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    // Somebody else may have created it meanwhile; then it must still be a directory.
    if (errno != EEXIST || ::stat(dir.c_str(), &st) != 0) {
      throw SafeFileError(dir, "cannot be created: " + error_text(errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) throw SafeFileError(dir, "is not a directory");
}

bool check_private_dir(const std::string& path) {
  namespace fs = std::filesystem;
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  const bool exists = ::lstat(dir.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw SafeFileError(dir, "cannot be examined: " + error_text(errno));
  if (exists) {
    if (S_ISLNK(st.st_mode)) throw UntrustedFileError(dir, "is a symbolic link; refusing to trust it");
    if (!S_ISDIR(st.st_mode)) throw SafeFileError(dir, "is not a directory");
    if (st.st_uid != ::geteuid()) throw UntrustedFileError(dir, "belongs to another user; refusing to trust it");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      throw UntrustedFileError(dir, "is writable by group or others; refusing to trust it");
    }
  }
  std::error_code ec;
  const auto absolute = fs::absolute(dir, ec).lexically_normal();
  if (ec) throw SafeFileError(dir, "cannot be examined: " + ec.message());
  // As written, then as the links above it resolve.
  check_dirs_above(absolute);
  auto existing = absolute.parent_path();
  while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, ec)) {
    existing = existing.parent_path();
  }
  const auto resolved = fs::canonical(existing, ec);
  if (ec) throw SafeFileError(existing.string(), "cannot be examined: " + ec.message());
  check_dir_above(resolved.string());
  check_dirs_above(resolved);
  return exists;
}

void write_file_atomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  // O_EXCL under the hood: a link planted at the temporary name is never followed.
  OwnedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) throw SafeFileError(path, "cannot create a temporary file: " + error_text(errno));
  // fchmod, unlike the creation mode, is not cut by the umask.
  bool ok = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
  int error = errno;
  if (!fd.close() && ok) {
    ok = false;
    error = errno;
  }
  // rename() replaces a symbolic link at `path` itself, never its target.
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    throw SafeFileError(path, "cannot be written: " + error_text(error));
  }
}

std::optional<std::string> read_trusted_file(const std::string& path, std::size_t max_size) {
  // O_NOFOLLOW refuses a link in place; O_NONBLOCK keeps a planted FIFO from hanging
  // the open. Checks then look at what was opened, not at the name again.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw UntrustedFileError(path, "is a symbolic link; refusing to trust it");
    throw SafeFileError(path, "cannot be read: " + error_text(errno));
  }
  const struct stat st = own_regular_file(fd.get(), path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw UntrustedFileError(path, "is writable by group or others; refusing to trust it");
  }
  const auto too_large = [&] { return SafeFileError(path, "is larger than " + size_text(max_size)); };
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) throw too_large();
  std::string content;
  char chunk[4096];
  for (;;) {
    const auto n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<std::size_t>(n));
      // It may grow while we read.
      if (content.size() > max_size) throw too_large();
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      throw SafeFileError(path, "cannot be read: " + error_text(errno));
    }
  }
}

std::optional<std::string> read_private_file(const std::string& path, std::size_t max_size) {
  // Whoever could remove or replace the file could make us forget what it holds.
  if (!check_private_dir(directory_of(path))) return std::nullopt;
  return read_trusted_file(path, max_size);
}

void write_private_file(const std::string& path, std::string_view content) {
  const auto directory = directory_of(path);
  ensure_private_dir(directory);
  check_private_dir(directory);
  write_file_atomic(path, content, 0600);
  // The rename lasts through a power cut only once the directory is synced;
  // a file system that cannot sync a directory (EINVAL) does without.
  OwnedFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || (::fsync(dir.get()) != 0 && errno != EINVAL)) {
    throw SafeFileError(path, "cannot be synced: " + error_text(errno));
  }
}

std::string temp_files_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

bool remove_regular_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw SafeFileError(path, "cannot be examined: " + error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return false;
  // Should the name be swapped for a link after the lstat, unlink() removes that
  // link, never what it points to, and refuses a directory.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    throw SafeFileError(path, "cannot be removed: " + error_text(errno));
  }
  return true;
}

std::string set_aside_file(const std::string& path, const std::string& suffix) {
  for (int attempt = 1; attempt <= 9; ++attempt) {
    std::string aside = path + suffix;
    if (attempt > 1) aside.append("-").append(std::to_string(attempt));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL) throw SafeFileError(path, "cannot be moved aside: " + error_text(errno));
    // A file system without RENAME_NOREPLACE: a new link fails on a taken name as well.
    if (::link(path.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      throw SafeFileError(path, "cannot be moved aside: " + error_text(errno));
    }
    if (::unlink(path.c_str()) != 0) throw SafeFileError(path, "cannot be moved aside: " + error_text(errno));
    return aside;
  }
  throw SafeFileError(path, "cannot be moved aside: " + path + suffix + " and its numbered names are taken");
}

bool try_lock_file(const std::string& path, OwnedFd& lock) {
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw UntrustedFileError(path, "is a symbolic link; refusing to trust it");
    throw SafeFileError(path, "cannot be opened: " + error_text(errno));
  }
  own_regular_file(fd.get(), path);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw SafeFileError(path, "cannot be locked: " + error_text(errno));
  }
  lock.reset(fd.release());
  return true;
}

}  // namespace solvane
