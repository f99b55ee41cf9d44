#pragma once
// Log lines for conditions that last over many cycles (a missing schedule, a
// clamped value, a device without a state, nymea unreachable): logged when
// the condition starts, at most once per interval while it lasts, and once
// when it ends, so that a half-second loop does not repeat the same line
// twice a second. One that comes and goes (a reply that lacks a state every
// other time) costs a few lines per interval, not two a cycle.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "solvane/foundation/logging_helpers.hpp"

namespace solvane::logging {

class ConditionMemory;

// The conditions of one kind, each under its subject (a thing id, a key; none
// in a log of one condition). `now` is in seconds (monotonic time); a line has
// the log's level and code unless its condition brings its own, and its text
// may differ from one report to the next.
//
// A condition that comes back within the interval after it ended is news the
// first time: logged at once. Coming back again within the interval, it flaps:
// its line then waits until the interval since its last line passed, and the
// end of a spell that had no line of its own has no line either (the last
// line said it ended). Nothing is held back: every line is true when written.
// The end line of a spell after unlogged ones counts them. A condition that
// held for the interval, or stayed away that long, is news again.
class ConditionLog {
 public:
  static constexpr double kDefaultInterval = 60.0;

  // Whether a line whose text differs from the last one logged waits for the
  // interval as the same text would, or is due at once (a retry that fails
  // otherwise than before, another thing missing) while the condition logged
  // fewer than kNewTextLines lines within the interval: texts that take turns
  // at every retry cost that many lines per interval, not one a retry.
  enum class NewText { Waits, IsDue };
  static constexpr int kNewTextLines = 3;

  // Which condition a report is about; left out, the log's one condition.
  struct Condition {
    // What it is about: a thing id, a key.
    std::string_view subject = {};
    // The check that raises it, for checks that run again and again, each
    // able to raise one of several conditions (a device's faults in a walk,
    // the entries of a schedule): the condition ends once its check ran again
    // without raising it, whether the check passed or another condition of
    // its family took its place (see checked); one that comes back starts
    // anew. A condition without a family ends by `ends`.
    std::string_view family = {};
    // Its line's level and code, where they are not the log's.
    std::optional<int> level = {};
    std::optional<int> code = {};
  };

  explicit ConditionLog(int level, std::optional<int> code = std::nullopt, double interval = kDefaultInterval,
                        NewText new_text = NewText::Waits)
      : level_(level), code_(code), interval_(interval), new_text_(new_text) {}
  // A copy holds its own conditions, whatever memory the original keeps them in.
  ConditionLog(const ConditionLog& other);
  ConditionLog& operator=(const ConditionLog& other);

  // The condition holds: logs its line when it starts and then at most once
  // per interval; the text is only formatted when the line may be due. True
  // when it was logged.
  template <typename... Args>
  bool holds(Logger& log, double now, fmt::format_string<Args...> f, Args&&... a) {
    return holds(log, now, Condition{}, f, std::forward<Args>(a)...);
  }
  template <typename... Args>
  bool holds(Logger& log, double now, const Condition& condition, fmt::format_string<Args...> f, Args&&... a) {
    Entry& entry = raised(condition, now);
    if (new_text_ == NewText::Waits && !due(entry, now, false)) return false;
    std::string line = fmt::format(f, std::forward<Args>(a)...);
    if (new_text_ == NewText::IsDue &&
        !due(entry, now, line != entry.line && lines_within(entry, now) < kNewTextLines)) {
      return false;
    }
    emit(log, entry, condition, std::move(line));
    return true;
  }
  // The condition of `subject` (none: the log's one condition) does not hold:
  // after one that held, logs once at its level "Ended after N s: <its last
  // line>" (N from the start of its spell; after unlogged spells "Ended after
  // N s (came and went K times in M s): <its last line>"; nothing after a
  // flapping spell that had no line). Costs a lookup only.
  void ends(Logger& log, double now, std::string_view subject = {});
  // The same with a short end line of its own: "<ended> after N s." (and the
  // spells it came and went), where repeating a long start line would bury
  // the news.
  void ends(Logger& log, double now, std::string_view subject, std::string_view ended);
  // True while a condition holds (one that ended is kept for the interval,
  // to tell a flapping one, without counting here).
  bool active() const { return !state_->families.empty(); }

  // Keeps this log's conditions in `memory` under `key`, going on with those
  // a log kept there before (see ConditionMemory).
  void keep_in(ConditionMemory& memory, const std::string& key);

  // The check of `family` ran through (until the next sweep; cheap while none
  // of its conditions holds). A check that stopped before it looked at
  // everything does not say so.
  void checked(std::string_view family);
  // Once a cycle: ends each condition of a checked family that was not raised
  // since the last sweep.
  void sweep(Logger& log, double now);

 private:
  struct Entry {
    double since = 0.0;  // start of this spell
    double last_logged = 0.0;
    int level = 0;     // of its last line
    std::string line;  // the last one logged
    bool logged = false;  // last_logged counts
    bool shown = false;   // this spell has a line: its end has one too
    bool raised = true;   // since the last sweep
    int returns = 0;      // quick returns since it last was news
    int spells = 1;       // since the last end line, or its start
    double spells_from = 0.0;
    double ended = 0.0;  // once over: when
    // With NewText::IsDue: when its last lines were logged, the latest last.
    std::vector<double> lines;
  };
  using Subjects = std::map<std::string, Entry, std::less<>>;
  using Families = std::map<std::string, Subjects, std::less<>>;
  struct State {
    // Family -> subject -> the condition that holds; those without a family
    // under "". A family without conditions is not kept.
    Families families;
    // Those that ended less than the interval ago (older ones are dropped
    // when another starts).
    Families ended;
    std::vector<std::string> checked;
  };
  friend class ConditionMemory;

  // The entry of `condition`, made when it starts or taken back from the
  // ended ones when it returns within the interval; marked as raised.
  Entry& raised(const Condition& condition, double now);
  // The ended entry of `condition` when it ended less than the interval ago.
  Subjects::node_type returning(const Condition& condition, double now);
  // Drops the ended entries that are older than the interval.
  void forget_stale(double now);
  // Whether the line is due now: at the start, once the interval passed since
  // the last one, or with `new_text`. A due line counts as logged now.
  bool due(Entry& entry, double now, bool new_text) const;
  // How many lines the condition logged less than the interval before `now`.
  int lines_within(const Entry& entry, double now) const;
  void emit(Logger& log, Entry& entry, const Condition& condition, std::string line) const;
  // The condition held by `node`, of `family`, is over: its end line when its
  // spell had a line; kept among the ended ones.
  void end(Logger& log, double now, std::string_view family, Subjects::node_type node,
           std::optional<std::string_view> ended = std::nullopt);
  void end_subject(Logger& log, double now, std::string_view subject, std::optional<std::string_view> ended);

  int level_;
  std::optional<int> code_;
  double interval_;
  NewText new_text_;
  // Shared only through a ConditionMemory.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Where the conditions of logs that are built anew again and again outlast
// them: a controller's logs, built with every pass of the runner, go on with
// the conditions of the pass before, kept under the same key. So a condition
// that held when a pass ended holds on in the next (its lines keep their pace,
// its end says how long it lasted in all), and one that comes back with every
// pass flaps rather than being news each time.
class ConditionMemory {
 private:
  friend class ConditionLog;
  std::map<std::string, std::shared_ptr<ConditionLog::State>, std::less<>> kept_;
};

// A decision that stays the same over many cycles (a device's mode and its
// reason): logged only when it differs from the last one.
class DecisionLog {
 public:
  // Logs `text` at info when `key` differs from the last call's; the text may
  // carry figures that change without a new line.
  template <typename... Args>
  bool changed(Logger& log, std::string_view key, fmt::format_string<Args...> f, Args&&... a) {
    if (!take(key)) return false;
    log.info(f, std::forward<Args>(a)...);
    return true;
  }
  // Forgets the last decision: the next one is logged whatever it is.
  void reset() { last_.reset(); }
  const std::optional<std::string>& last() const { return last_; }

 private:
  // Whether `key` differs from the last one, which it becomes. Out of line:
  // inlined into a caller's new object, GCC 12 at -O2 warns that the empty
  // optional's string may be read uninitialised.
  bool take(std::string_view key);

  std::optional<std::string> last_;
};

}  // namespace solvane::logging
