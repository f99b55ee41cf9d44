/*
 * Paces the log lines of conditions that last or flap. An entry sits in the families map while its
 * condition holds and in the ended map afterwards; one that returns within the interval moves back
 * with its counts, so that flapping is summed up in a closing line. The due test sets the time
 * that emitting a line records, so it has to come first. Conditions end either by subject, in the
 * unnamed family, or through a sweep of the families marked as checked.
 */
#include "solvane/foundation/condition_log.hpp"

#include <algorithm>

namespace solvane::logging {

// A copy gets a State of its own; sharing the pointer would let one log end or count the other's
// conditions.
ConditionLog::ConditionLog(const ConditionLog& other)
    : level_(other.level_),
      code_(other.code_),
      interval_(other.interval_),
      new_text_(other.new_text_),
      state_(std::make_shared<State>(*other.state_)) {}

ConditionLog& ConditionLog::operator=(const ConditionLog& other) {
  if (this != &other) {
    level_ = other.level_;
    code_ = other.code_;
    interval_ = other.interval_;
    new_text_ = other.new_text_;
    state_ = std::make_shared<State>(*other.state_);
  }
  return *this;
}

ConditionLog::Entry& ConditionLog::raised(const Condition& condition, double now) {
  auto family = state_->families.find(condition.family);
  if (family == state_->families.end()) {
    family = state_->families.emplace(std::string(condition.family), Subjects{}).first;
  } else if (const auto found = family->second.find(condition.subject); found != family->second.end()) {
    found->second.raised = true;
    return found->second;
  }
  Entry* entry = nullptr;
  if (auto back = returning(condition, now)) {
    entry = &family->second.insert(std::move(back)).position->second;
    entry->since = now;
    entry->shown = false;
    // With an interval of 60 s and a line at 10 s that closed at 12 s, returns at 15 s and 20 s
    // stay quiet. If the last one holds, its line is due at 70 s, and an end at 75 s reports 2
    // times in 63 s.
    ++entry->spells;
    // The first quick return is news; later ones flap and wait for the interval.
    if (++entry->returns == 1) entry->logged = false;
  } else {
    // Also drops this subject's own stale entry, if there is one: left in the ended map, it would
    // make the insert in end() fail and lose the newer entry.
    forget_stale(now);
    entry = &family->second.emplace(std::string(condition.subject), Entry{}).first->second;
    entry->since = entry->spells_from = now;
  }
  entry->raised = true;
  return *entry;
}

ConditionLog::Subjects::node_type ConditionLog::returning(const Condition& condition, double now) {
  const auto family = state_->ended.find(condition.family);
  if (family == state_->ended.end()) return {};
  const auto found = family->second.find(condition.subject);
  if (found == family->second.end()) return {};
  const double away = now - found->second.ended;
  // A clock that went back tells nothing: a new start.
  if (away < 0 || away >= interval_) return {};
  return family->second.extract(found);
}

void ConditionLog::forget_stale(double now) {
  for (auto family = state_->ended.begin(); family != state_->ended.end();) {
    std::erase_if(family->second, [&](const auto& item) {
      const double away = now - item.second.ended;
      return away < 0 || away >= interval_;
    });
    family = family->second.empty() ? state_->ended.erase(family) : std::next(family);
  }
}

bool ConditionLog::due(Entry& entry, double now, bool new_text) const {
  // An age of exactly the interval is already due; a new text does not wait for it.
  if (entry.logged && !new_text && now - entry.last_logged < interval_) return false;
  entry.logged = true;
  entry.last_logged = now;
  return true;
}

// The result never exceeds kNewTextLines, as emit keeps no more times than that.
int ConditionLog::lines_within(const Entry& entry, double now) const {
  return static_cast<int>(std::count_if(entry.lines.begin(), entry.lines.end(),
                                        [&](double at) { return now - at < interval_; }));
}

void ConditionLog::emit(Logger& log, Entry& entry, const Condition& condition, std::string line) const {
  if (new_text_ == NewText::IsDue) {
    // The latest few are all that is counted.
    if (entry.lines.size() == static_cast<std::size_t>(kNewTextLines)) entry.lines.erase(entry.lines.begin());
    entry.lines.push_back(entry.last_logged);
  }
  entry.level = condition.level.value_or(level_);
  // Copied before the move below, since the closing line may quote it.
  entry.line = line;
  entry.shown = true;
  log.log(entry.level, condition.code ? condition.code : code_, std::move(line));
}

void ConditionLog::end(Logger& log, double now, std::string_view family, Subjects::node_type node,
                       std::optional<std::string_view> ended) {
  Entry& entry = node.mapped();
  // One that held for the interval is steady: its next return is news again.
  if (now - entry.since >= interval_) entry.returns = 0;
  // A condition whose line was held back ends silently too, and its spells count on towards the
  // next line shown.
  if (entry.shown) {
    if (log.is_enabled_for(entry.level)) {
      const double lasted = std::max(0.0, now - entry.since);
      const std::string flapped =
          entry.spells > 1
              ? fmt::format(" (came and went {} times in {:.0f} s)", entry.spells, std::max(0.0, now - entry.spells_from))
              : std::string();
      log.log(entry.level, std::nullopt,
              ended ? fmt::format("{} after {:.0f} s{}.", *ended, lasted, flapped)
                    : fmt::format("Ended after {:.0f} s{}: {}", lasted, flapped, entry.line));
    }
    // Reset even if the level is disabled, so the next count starts at this end.
    entry.spells = 0;
    entry.spells_from = now;
  }
  entry.ended = now;
  auto kept = state_->ended.find(family);
  if (kept == state_->ended.end()) kept = state_->ended.emplace(std::string(family), Subjects{}).first;
  kept->second.insert(std::move(node));
}

void ConditionLog::ends(Logger& log, double now, std::string_view subject) {
  end_subject(log, now, subject, std::nullopt);
}

void ConditionLog::ends(Logger& log, double now, std::string_view subject, std::string_view ended) {
  end_subject(log, now, subject, ended);
}

// Does nothing for a subject that is not held, so it may be called on every success.
void ConditionLog::end_subject(Logger& log, double now, std::string_view subject,
                               std::optional<std::string_view> ended) {
  const auto family = state_->families.find(std::string_view{});
  if (family == state_->families.end()) return;
  const auto found = family->second.find(subject);
  if (found == family->second.end()) return;
  auto node = family->second.extract(found);
  if (family->second.empty()) state_->families.erase(family);
  end(log, now, {}, std::move(node), ended);
}

void ConditionLog::checked(std::string_view family) {
  // A family with nothing held has nothing to end: a condition raised later
  // in this cycle is raised since the sweep anyway.
  if (state_->families.find(family) == state_->families.end()) return;
  auto& checked = state_->checked;
  if (std::find(checked.begin(), checked.end(), family) == checked.end()) checked.emplace_back(family);
}

void ConditionLog::sweep(Logger& log, double now) {
  const auto& checked = state_->checked;
  for (auto family = state_->families.begin(); family != state_->families.end();) {
    // Where the checks did not run, a missing raise proves nothing, so that family's conditions
    // stay held.
    const bool ran = std::find(checked.begin(), checked.end(), family->first) != checked.end();
    auto& subjects = family->second;
    for (auto it = subjects.begin(); it != subjects.end();) {
      const bool over = ran && !it->second.raised;
      // Cleared for the next round: a condition must be raised again before the next sweep to
      // outlast it.
      it->second.raised = false;
      if (over) {
        // Taken first, because extracting the node leaves its iterator unusable for stepping
        // through this map.
        auto next = std::next(it);
        end(log, now, family->first, subjects.extract(it));
        it = next;
      } else {
        ++it;
      }
    }
    family = subjects.empty() ? state_->families.erase(family) : std::next(family);
  }
  state_->checked.clear();
}

// The first log under a key deposits its state; a later one drops its own and shares the kept one,
// so conditions it already held would be lost.
void ConditionLog::keep_in(ConditionMemory& memory, const std::string& key) {
  auto [kept, added] = memory.kept_.try_emplace(key, state_);
  if (!added) state_ = kept->second;
}

// Compares with the last key only: A, A, B, A gives true, false, true, true.
bool DecisionLog::take(std::string_view key) {
  if (last_ && *last_ == key) return false;
  last_ = std::string(key);
  return true;
}

}  // namespace solvane::logging
