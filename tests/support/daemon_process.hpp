#pragma once
// A program run as a child process with its own HOME, its standard output and
// error read line by line by a thread; waits end at a deadline and never sleep
// a fixed time.
//
//   DaemonProcess daemon(SOLVANED_BINARY, {"-n", "-H", "ws://127.0.0.1", "-P", "4444"}, home);
//   ASSERT_TRUE(daemon.wait_for_text("Connection to nymea sucessful.")) << daemon.log_text();
//   daemon.signal(SIGTERM);
//   EXPECT_EQ(daemon.wait_exit(), 0);
#include <sys/types.h>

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
  static constexpr std::chrono::seconds kDeadline{30};

  // SOLVANE_LOGLEVEL is not passed on; HOME is `home`.
  DaemonProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& home);
  // Kills the process when it is still running.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  void signal(int number);
  // Waits for `occurrences` lines of standard error holding `text`.
  bool wait_for_text(const std::string& text, int occurrences = 1);
  // The exit status (128 + signal when killed), or -1 at the deadline.
  int wait_exit();
  long count(const std::string& text);
  std::vector<std::string> log();
  // Standard error as one text, for failure messages.
  std::string log_text();

 private:
  long count_locked(const std::string& text) const;
  void read_output(int out, int err);

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_, err_;
  bool closed_ = false;
};

// Polls `condition` every 20 ms until it holds; false at the deadline.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds deadline = DaemonProcess::kDeadline);

}  // namespace solvane::testing
