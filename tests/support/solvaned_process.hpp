#pragma once
// The real solvaned executable as a child process for black-box tests: its
// standard output and error merged into lines that a thread collects, waits
// with a deadline (nothing sleeps a fixed time), stop signals and the exit
// status. The child gets HOME set to `home` and no SOLVANE_LOGLEVEL.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace solvane::testing {

class SolvanedProcess {
 public:
  // Generous: sanitized builds on a loaded machine are slow; only failures wait this long.
  static constexpr std::chrono::seconds kDeadline{30};

  SolvanedProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& home);
  // Kills the child when it still runs.
  ~SolvanedProcess();
  SolvanedProcess(const SolvanedProcess&) = delete;
  SolvanedProcess& operator=(const SolvanedProcess&) = delete;

  void signal(int number);
  // Waits until `occurrences` lines contain `text`; false at the deadline or
  // when the output ends first.
  bool wait_for_text(const std::string& text, int occurrences = 1);
  // The exit status (128 + signal when killed), or -1 when it did not end by
  // the deadline.
  int wait_exit();
  long count(const std::string& text);
  // Every line so far, for failure messages.
  std::string text();

 private:
  void collect(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// Polls `condition` until it holds; false at the deadline.
bool eventually_true(const std::function<bool()>& condition,
                     std::chrono::seconds deadline = SolvanedProcess::kDeadline);

}  // namespace solvane::testing
