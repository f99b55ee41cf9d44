#pragma once
// A program (in the integration tests: solvaned) run as a child process with
// its own HOME, its standard output and error read line by line by a thread;
// waits end at a deadline and never sleep a fixed time.
//
//   DaemonProcess daemon(SOLVANED_BINARY, {"-n", "-H", "ws://127.0.0.1", "-P", "4444"}, home);
//   ASSERT_TRUE(daemon.wait_for_text("Connection to nymea sucessful.")) << daemon.log_text();
//   EXPECT_EQ(daemon.stop(), 0);
//
// The environment is the test's, with HOME replaced, SOLVANE_LOGLEVEL and
// XDG_STATE_HOME left out (so nothing the daemon keeps lands outside `home`)
// and `extra_env` ("NAME=value" entries) added.
//
// With Log::Held the pipe of standard error starts full: the program's first
// write to it blocks, which stops it at a known point of its start (its first
// log line) until release_log().
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace solvane::testing {

class DaemonProcess {
 public:
  // Generous: sanitized builds on a loaded machine are slow; only failures wait this long.
  static constexpr std::chrono::seconds kDeadline{60};

  enum class Log { Read, Held };

  DaemonProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& home,
                const std::vector<std::string>& extra_env = {}, Log log = Log::Read);
  // Kills the process when it is still running.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // What tells that the program still makes progress (the daemon's cycles):
  // a wait for lines then ends at the deadline only when it stood still for
  // that long, or after as many steps as the deadline holds at half a second
  // a step. Without it a wait ends at the deadline.
  void count_progress(std::function<std::size_t()> progress) { progress_ = std::move(progress); }

  void signal(int number);
  pid_t pid() const { return pid_; }
  // Log::Held: whether the program is blocked writing to standard error.
  bool blocked_on_log() const;
  // Log::Held: the log is read from now on (what filled the pipe is not part of it).
  void release_log() { log_held_ = false; }
  // The reader of the program's output goes away: both pipes are closed, so
  // that its next writes fail (EPIPE). Waits for log lines end at once then.
  void close_output();
  // Waits for `occurrences` lines of standard error that satisfy `match`;
  // false at the deadline or when the output ends first.
  bool wait_for(const std::function<bool(const std::string&)>& match, int occurrences = 1);
  bool wait_for_text(const std::string& text, int occurrences = 1);
  bool wait_for_ending(const std::string& tail);
  // The exit status (128 + signal when killed), or -1 at the deadline. Returns
  // once the program's output has ended too (or at the deadline), so that
  // out() and log() then hold all of it.
  int wait_exit();
  // SIGTERM, then the exit status as wait_exit() gives it.
  int stop();
  // Lines of standard error holding `text`.
  long count(const std::string& text);
  // Standard output and standard error (the log), line by line.
  std::vector<std::string> out();
  std::vector<std::string> log();
  // The log as one text, for failure messages.
  std::string log_text();

 private:
  long count_locked(const std::function<bool(const std::string&)>& match) const;
  void read_output(int out, int err);

  std::function<std::size_t()> progress_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_, err_;
  bool closed_ = false;
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> log_held_{false};
  // Bytes that filled the log pipe before the start, read and dropped first.
  std::size_t filler_ = 0;
};

// Polls `condition` every 20 ms until it holds; false at the deadline.
bool eventually(const std::function<bool()>& condition);

// The end of a wait: the deadline, pushed on while `progress` (when given)
// advances, up to as many steps as the deadline holds at half a second each.
class Backstop {
 public:
  explicit Backstop(std::function<std::size_t()> progress);
  // False once the wait should end.
  bool more();

 private:
  std::function<std::size_t()> progress_;
  std::size_t first_ = 0, last_ = 0;
  std::chrono::steady_clock::time_point began_, stalled_;
};

}  // namespace solvane::testing
