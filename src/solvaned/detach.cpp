#include "solvaned/detach.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "solvaned/interrupt.hpp"

namespace solvane::daemon {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void fork_and_leave_parent() {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid > 0) {
    // Stop signals are blocked from main's start: one that came to this
    // process goes on to the one that carries on.
    if (stop_signal_pending()) ::kill(pid, SIGTERM);
    ::_exit(0);
  }
}

}  // namespace

void detach() {
  fork_and_leave_parent();
  if (::setsid() < 0) fail("setsid");
  // Not a session leader: the daemon can never get a controlling terminal again.
  fork_and_leave_parent();
  ::umask(027);
  if (::chdir("/") != 0) fail("chdir /");
  // Nothing of ours is open yet: what is open was inherited (a terminal, a
  // caller's pipe) and would keep it alive.
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1, end = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < end; ++fd) ::close(fd);
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) fail("open /dev/null");
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(null, fd) < 0) fail("dup2");
  }
  if (null > STDERR_FILENO) ::close(null);
}

std::string absolute_path(const std::string& path) {
  if (path.empty()) return path;
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace solvane::daemon
