/*
 * Starts a program with fork and exec, collects its two output streams as lines, and lets a test
 * wait for what it logs or for its exit. The constructor makes the pipes and starts the reader
 * thread, which appends lines to out_ and err_ under mutex_ and notifies changed_. Waits, counts
 * and copies take the same mutex. closed_ becomes true once the reader is through, which ends
 * waits for lines early.
 */
#include "support/daemon_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace solvane::testing {

namespace {
using SteadyClock = std::chrono::steady_clock;

bool names_variable(const std::string& entry, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') return true;
  }
  return false;
}

std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Fills the pipe that `fd` writes to; returns how many bytes it took. The
// descriptor blocks again afterwards.
std::size_t fill_pipe(int fd) {
  // The flags belong to the open pipe end, which the child inherits as its standard error. Left
  // non-blocking, the child's write would fail with EAGAIN instead of stopping it.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t filled = 0;
  const char block[4096] = {};
  // A non-blocking pipe write of up to PIPE_BUF bytes goes in whole or not at all, so a refused
  // 4096-byte block can leave a smaller gap. Single bytes then close it.
  for (std::size_t size : {sizeof block, std::size_t{1}}) {
    for (ssize_t wrote; (wrote = ::write(fd, block, size)) > 0;) filled += static_cast<std::size_t>(wrote);
  }
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}
}  // namespace

DaemonProcess::DaemonProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& home, const std::vector<std::string>& extra_env, Log log) {
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Built before the fork: after it only exec may follow.
  std::vector<std::string> replaced = {"HOME", "SOLVANE_LOGLEVEL", "XDG_STATE_HOME"};
  for (const auto& entry : extra_env) replaced.push_back(variable_name(entry));
  std::vector<std::string> env_text = {"HOME=" + home};
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!names_variable(entry, replaced)) env_text.push_back(entry);
  }
  // The pointers lead into argv_text and env_text, so neither may change until exec.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Filled before the fork, so the program's first byte already finds no room, and before the
  // reader starts, so filler_ needs no lock.
  if (log == Log::Held) {
    filler_ = fill_pipe(err[1]);
    log_held_ = true;
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // A failed exec shows as exit status 127 from wait_exit().
  if (pid_ == 0) {
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_in);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends must be closed by now, or read would never report the end of the
  // output. The reader closes the read ends.
  reader_ = std::thread([this, o = out[0], e = err[0]] { read_output(o, e); });
}

DaemonProcess::~DaemonProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  reader_.join();
}

// Once the child has been reaped its pid may belong to another process, so nothing is sent.
void DaemonProcess::signal(int number) {
  if (!exited_) ::kill(pid_, number);
}

bool DaemonProcess::blocked_on_log() const {
  // "<system call number> <first argument> ...": a write to descriptor 2.
  std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
  // For a process that is not blocked the file reads "running": the extraction fails, fd stays
  // empty and the answer is false.
  long number = -1;
  std::string fd;
  syscall >> number >> fd;
  return (number == SYS_write || number == SYS_writev) && fd == "0x2";
}

void DaemonProcess::close_output() {
  close_requested_ = true;
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, SteadyClock::now() + kDeadline, [&] { return closed_; });
}

// Counts over the whole log so far, so lines logged before the call count too. The wait is cut
// into slices of 250 ms to ask the backstop in between.
bool DaemonProcess::wait_for(const std::function<bool(const std::string&)>& match, int occurrences) {
  Backstop backstop(progress_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (changed_.wait_for(lock, std::chrono::milliseconds(250),
                          [&] { return count_locked(match) >= occurrences || closed_; })) {
      break;
    }
    // The progress may take other locks (the simulator's).
    lock.unlock();
    const bool more = backstop.more();
    lock.lock();
    if (!more) break;
  }
  // Counted anew, since the wanted line may have arrived while the lock was released or with the
  // end of the output.
  return count_locked(match) >= occurrences;
}

bool DaemonProcess::wait_for_text(const std::string& text, int occurrences) {
  return wait_for([&](const std::string& line) { return line.find(text) != std::string::npos; }, occurrences);
}

bool DaemonProcess::wait_for_ending(const std::string& tail) {
  return wait_for([&](const std::string& line) { return line.ends_with(tail); });
}

int DaemonProcess::wait_exit() {
  const auto until = SteadyClock::now() + kDeadline;
  while (!exited_ && SteadyClock::now() < until) {
    int status = 0;
    // WNOHANG keeps the deadline in force. The child is reaped here once; later calls return the
    // stored status.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (!exited_) return -1;
  // The exit can be seen before the reader has drained the pipes: the output
  // is whole only at their end.
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return closed_; });
  return status_;
}

int DaemonProcess::stop() {
  signal(SIGTERM);
  return wait_exit();
}

long DaemonProcess::count(const std::string& text) {
  std::lock_guard lock(mutex_);
  return count_locked([&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::vector<std::string> DaemonProcess::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::string> DaemonProcess::log() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string DaemonProcess::log_text() {
  std::string text;
  for (const auto& line : log()) text += line + "\n";
  return text;
}

// The caller holds mutex_.
long DaemonProcess::count_locked(const std::function<bool(const std::string&)>& match) const {
  long n = 0;
  for (const auto& line : err_) n += match(line) ? 1 : 0;
  return n;
}

void DaemonProcess::read_output(int out, int err) {
  std::string partial[2];
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (close_requested_) {
      for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
        fd.fd = -1;
      }
      break;
    }
    // A held log stays full, but its end is seen.
    fds[1].events = log_held_ ? 0 : POLLIN;
    // A short wait, so that a request to close is seen.
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is reported even with events at 0, so a held log is read once the program has
      // gone.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const auto got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::size_t skip = 0;
      // The filler went in first and so comes out first. With 100 bytes of it left, a read of 4096
      // skips 100 and keeps 3996.
      if (i == 1 && filler_ > 0) {
        skip = std::min(filler_, static_cast<std::size_t>(got));
        filler_ -= skip;
      }
      partial[i].append(buffer + skip, static_cast<std::size_t>(got) - skip);
      std::lock_guard lock(mutex_);
      for (auto end = partial[i].find('\n'); end != std::string::npos; end = partial[i].find('\n')) {
        (i == 0 ? out_ : err_).push_back(partial[i].substr(0, end));
        partial[i].erase(0, end + 1);
      }
      changed_.notify_all();
    }
  }
  // The last lines and closed_ change under one lock, so a waiter that sees closed_ also sees all
  // the lines collected.
  std::lock_guard lock(mutex_);
  // A last line without its newline still counts.
  if (!partial[0].empty()) out_.push_back(partial[0]);
  if (!partial[1].empty()) err_.push_back(partial[1]);
  closed_ = true;
  changed_.notify_all();
}

bool eventually(const std::function<bool()>& condition) {
  for (const auto until = SteadyClock::now() + DaemonProcess::kDeadline; SteadyClock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

Backstop::Backstop(std::function<std::size_t()> progress)
    : progress_(std::move(progress)), began_(SteadyClock::now()), stalled_(began_ + DaemonProcess::kDeadline) {
  first_ = last_ = progress_ ? progress_() : 0;
}

bool Backstop::more() {
  const auto now = SteadyClock::now();
  const std::size_t at = progress_ ? progress_() : 0;
  if (at != last_) {
    last_ = at;
    stalled_ = now + DaemonProcess::kDeadline;
  }
  // With a deadline of 60 s this takes 120 steps: from a first count of 10 it holds at 130. It
  // ends the wait only after 60 s have passed, so a fast program still gets the full time.
  const bool steps_done = at >= first_ + 2 * static_cast<std::size_t>(DaemonProcess::kDeadline.count());
  return now < stalled_ && !(steps_done && now >= began_ + DaemonProcess::kDeadline);
}

}  // namespace solvane::testing
