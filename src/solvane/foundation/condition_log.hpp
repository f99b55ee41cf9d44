#pragma once
// Log lines for conditions that last over many cycles (a missing schedule, a
// clamped value, a device without a state): logged when the condition starts,
// at most once per interval while it lasts, and once when it ends, so that a
// half-second loop does not repeat the same line twice a second.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "solvane/foundation/logging_helpers.hpp"

namespace solvane::logging {

// One condition. `now` is in seconds (monotonic time); the line's level and
// code are fixed, its text may differ from one report to the next.
class ConditionLog {
 public:
  static constexpr double kDefaultInterval = 60.0;

  explicit ConditionLog(int level, std::optional<int> code = std::nullopt, double interval = kDefaultInterval)
      : level_(level), code_(code), interval_(interval) {}

  // The condition holds: logs the line at its start and then at most once per
  // interval. The text is only formatted when the line is due.
  template <typename... Args>
  void holds(Logger& log, double now, fmt::format_string<Args...> f, Args&&... a) {
    if (due(now)) emit(log, fmt::format(f, std::forward<Args>(a)...));
  }
  // The same with this line's own code, for one condition that several kinds
  // of owner report each with their code.
  template <typename... Args>
  void holds(Logger& log, double now, Code code, fmt::format_string<Args...> f, Args&&... a) {
    code_ = code.value;
    holds(log, now, f, std::forward<Args>(a)...);
  }
  // The condition does not hold: after a reported one, logs once at the same
  // level "Ended after N s: <the last line>".
  void ends(Logger& log, double now);

  // Pure bookkeeping, for callers that log by themselves: true when the line of
  // a holding condition is due now.
  bool due(double now);
  // True once when a condition that held is over.
  bool ended();
  bool active() const { return active_; }

 private:
  void emit(Logger& log, std::string message);

  int level_;
  std::optional<int> code_;
  double interval_;
  bool active_ = false;
  double since_ = 0.0;
  double last_logged_ = 0.0;
  std::string last_message_;
};

// One condition per subject (a thing id, a key): the same as ConditionLog,
// kept apart for each subject.
class ConditionLogs {
 public:
  explicit ConditionLogs(int level, std::optional<int> code = std::nullopt,
                         double interval = ConditionLog::kDefaultInterval)
      : level_(level), code_(code), interval_(interval) {}

  template <typename... Args>
  void holds(std::string_view subject, Logger& log, double now, fmt::format_string<Args...> f, Args&&... a) {
    at(subject, level_, code_).holds(log, now, f, std::forward<Args>(a)...);
  }
  // A subject with a level and code of its own, for a set of different
  // conditions kept under one roof (the subject then names the condition too).
  template <typename... Args>
  void holds_as(std::string_view subject, int level, std::optional<int> code, Logger& log, double now,
                fmt::format_string<Args...> f, Args&&... a) {
    at(subject, level, code).holds(log, now, f, std::forward<Args>(a)...);
  }
  // Costs a lookup only; subjects never reported are not stored.
  void ends(std::string_view subject, Logger& log, double now);
  bool active(std::string_view subject) const;
  bool empty() const { return conditions_.empty(); }

  // For checks that run again and again, each able to raise one of several
  // conditions (a device's faults in a walk, the entries of a schedule): a
  // condition belongs to the family of its check, and ends once that check
  // ran again without raising it, whether the check passed or another
  // condition of its family took its place; one that comes back starts anew.
  template <typename... Args>
  void holds_in(std::string_view family, std::string_view condition, int level, std::optional<int> code, Logger& log,
                double now, fmt::format_string<Args...> f, Args&&... a) {
    at(family_key(family).append(condition), level, code).holds(log, now, f, std::forward<Args>(a)...);
  }
  // The check of `family` ran through (until the next sweep; cheap while
  // nothing is held). A check that stopped before it looked at everything
  // does not say so.
  void checked(std::string_view family);
  // Once a cycle: ends each condition of a checked family that was not raised
  // since the last sweep.
  void sweep(Logger& log, double now);

 private:
  struct Entry {
    ConditionLog log;
    bool raised = true;  // since the last sweep
  };
  ConditionLog& at(std::string_view subject, int level, std::optional<int> code);
  // "<length>/<family>": no family's key begins with another family's, so the
  // conditions of a family are the subjects that begin with its key.
  static std::string family_key(std::string_view family);

  int level_;
  std::optional<int> code_;
  double interval_;
  std::map<std::string, Entry, std::less<>> conditions_;
  std::vector<std::string> checked_;
};

// A line that comes back at every retry while its cause lasts (the same
// connection failure, the same missing thing): due when its text differs from
// the last one logged, or once the interval has passed since that one.
class RepeatedLine {
 public:
  explicit RepeatedLine(double interval = ConditionLog::kDefaultInterval) : interval_(interval) {}
  // `now` in seconds (monotonic time); true means: log it now.
  bool due(std::string_view text, double now);
  // The cause is gone: the next line is due whatever it says.
  void reset() { logged_ = false; }

 private:
  double interval_;
  bool logged_ = false;
  std::string last_;
  double logged_at_ = 0.0;
};

// A decision that stays the same over many cycles (a device's mode and its
// reason): logged only when it differs from the last one.
class DecisionLog {
 public:
  // Logs `text` at info when `key` differs from the last call's; the text may
  // carry figures that change without a new line.
  template <typename... Args>
  bool changed(Logger& log, std::string_view key, fmt::format_string<Args...> f, Args&&... a) {
    if (last_ && *last_ == key) return false;
    last_ = std::string(key);
    log.info(f, std::forward<Args>(a)...);
    return true;
  }
  // Forgets the last decision: the next one is logged whatever it is.
  void reset() { last_.reset(); }
  const std::optional<std::string>& last() const { return last_; }

 private:
  std::optional<std::string> last_;
};

}  // namespace solvane::logging
