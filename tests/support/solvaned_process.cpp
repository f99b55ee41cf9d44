/*
 * Runs an executable as a child whose standard output and error share one pipe. A reader thread
 * cuts what arrives into lines under mutex_, and callers that wait for text sleep on grown_ until
 * lines come or the output ends. The destructor kills a child that was not reaped before it joins
 * the reader, because the reader returns only once the pipe is closed on the writing side or a
 * read fails.
 */
#include "support/solvaned_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

extern char** environ;

namespace solvane::testing {

namespace {
using SteadyClock = std::chrono::steady_clock;
}

SolvanedProcess::SolvanedProcess(const std::string& binary, const std::vector<std::string>& args,
                                 const std::string& home) {
  // Everything the child needs is built before the fork: after it only exec may follow.
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text{"HOME=" + home};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    // The new HOME already stands first in the list. Matching with the equals sign keeps other
    // variables whose names merely begin with HOME.
    if (!e.starts_with("HOME=") && !e.starts_with("SOLVANE_LOGLEVEL=")) env_text.emplace_back(e);
  }
  std::vector<char*> argv;
  std::vector<char*> envp;
  // These pointers lead into the strings of argv_text and env_text, so neither vector may change
  // from here until the exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int output[2];
  // The flag closes both original descriptors at the exec, while the copies that dup2 makes do not
  // inherit it and stay open as the child's output.
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_in);
  ::close(output[1]);
  // The parent's write end has to be closed by now, or the reader would never see the end of the
  // output. The thread owns the read end and closes it.
  reader_ = std::thread([this, fd = output[0]] { collect(fd); });
}

SolvanedProcess::~SolvanedProcess() {
  // After a successful wait the system may give the pid to another process, so a reaped child gets
  // no signal.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  reader_.join();
}

void SolvanedProcess::collect(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::lock_guard lock(mutex_);
    // A read can stop in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" pending for the
    // next read.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    grown_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back(pending);
  ended_ = true;
  grown_.notify_all();
}

void SolvanedProcess::signal(int number) { ::kill(pid_, number); }

bool SolvanedProcess::wait_for_text(const std::string& text, int occurrences) {
  const auto seen = [&] {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; }) >= occurrences;
  };
  std::unique_lock lock(mutex_);
  grown_.wait_until(lock, SteadyClock::now() + kDeadline, [&] { return seen() || ended_; });
  // Counted again after the wait, since the last output may bring the text and the end together.
  return seen();
}

int SolvanedProcess::wait_exit() {
  for (const auto until = SteadyClock::now() + kDeadline; SteadyClock::now() < until;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A child ended by SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::unique_lock lock(mutex_);
    grown_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return -1;
}

long SolvanedProcess::count(const std::string& text) {
  std::lock_guard lock(mutex_);
  return std::count_if(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string SolvanedProcess::text() {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all;
}

bool eventually_true(const std::function<bool()>& condition, std::chrono::seconds deadline) {
  for (const auto until = SteadyClock::now() + deadline; SteadyClock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more try after the deadline, so the condition is tested at least once even with a deadline
  // of zero.
  return condition();
}

}  // namespace solvane::testing
