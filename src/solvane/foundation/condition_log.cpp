#include "solvane/foundation/condition_log.hpp"

#include <algorithm>

namespace solvane::logging {

ConditionLog::Entry& ConditionLog::raised(const Condition& condition, double now) {
  auto family = families_.find(condition.family);
  if (family == families_.end()) family = families_.emplace(std::string(condition.family), Subjects{}).first;
  auto found = family->second.find(condition.subject);
  if (found == family->second.end()) {
    found = family->second.emplace(std::string(condition.subject), Entry{}).first;
    found->second.since = now;
  }
  found->second.raised = true;
  return found->second;
}

bool ConditionLog::due(Entry& entry, double now, bool new_text) const {
  if (entry.logged && !new_text && now - entry.last_logged < interval_) return false;
  entry.logged = true;
  entry.last_logged = now;
  return true;
}

void ConditionLog::emit(Logger& log, Entry& entry, const Condition& condition, std::string line) const {
  entry.level = condition.level.value_or(level_);
  entry.line = line;
  log.log(entry.level, condition.code ? condition.code : code_, std::move(line));
}

void ConditionLog::end(Logger& log, double now, const Entry& entry) {
  if (!log.is_enabled_for(entry.level)) return;
  log.log(entry.level, std::nullopt,
          fmt::format("Ended after {:.0f} s: {}", std::max(0.0, now - entry.since), entry.line));
}

void ConditionLog::ends(Logger& log, double now, std::string_view subject) {
  const auto family = families_.find(std::string_view{});
  if (family == families_.end()) return;
  const auto found = family->second.find(subject);
  if (found == family->second.end()) return;
  end(log, now, found->second);
  family->second.erase(found);
  if (family->second.empty()) families_.erase(family);
}

void ConditionLog::checked(std::string_view family) {
  // A family with nothing held has nothing to end: a condition raised later
  // in this cycle is raised since the sweep anyway.
  if (families_.find(family) == families_.end()) return;
  if (std::find(checked_.begin(), checked_.end(), family) == checked_.end()) checked_.emplace_back(family);
}

void ConditionLog::sweep(Logger& log, double now) {
  for (auto family = families_.begin(); family != families_.end();) {
    const bool ran = std::find(checked_.begin(), checked_.end(), family->first) != checked_.end();
    auto& subjects = family->second;
    for (auto it = subjects.begin(); it != subjects.end();) {
      const bool over = ran && !it->second.raised;
      it->second.raised = false;
      if (over) {
        end(log, now, it->second);
        it = subjects.erase(it);
      } else {
        ++it;
      }
    }
    family = subjects.empty() ? families_.erase(family) : std::next(family);
  }
  checked_.clear();
}

}  // namespace solvane::logging
