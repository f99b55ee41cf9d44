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

// Where the leaving parent's signal handler writes: a handler has no other way in.
int handover_fd = -1;

void hand_stop_over(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const auto written = ::write(handover_fd, &byte, 1);
  errno = saved;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void fork_and_leave_parent() {
  StopHandover handover;
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid > 0) {
    handover.leave();
    ::_exit(0);
  }
  handover.take_over();
}

}  // namespace

StopHandover::StopHandover() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
  read_end_ = ends[0];
  write_end_ = ends[1];
}

StopHandover::~StopHandover() {
  close_fd(read_end_);
  close_fd(write_end_);
}

void StopHandover::leave() {
  close_fd(read_end_);
  // Its end closes only when the process has ended: up to then every stop,
  // pending ones at once, writes its number for the child.
  handover_fd = write_end_;
  handle_stop_signals(hand_stop_over);
}

void StopHandover::take_over() {
  close_fd(write_end_);
  // The end of the file is the parent's end: nothing can come after it.
  int stop = 0;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_end_, &byte, 1);
    if (got > 0) {
      stop = byte;
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      fail("read");
    }
  }
  close_fd(read_end_);
  // To the process, not the thread: the stop thread waits for it.
  if (stop != 0) ::kill(::getpid(), stop);
}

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
