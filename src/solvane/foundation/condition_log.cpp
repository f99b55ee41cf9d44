#include "solvane/foundation/condition_log.hpp"

#include <algorithm>

namespace solvane::logging {

bool RepeatedLine::due(std::string_view text, double now) {
  if (logged_ && text == last_ && now - logged_at_ < interval_) return false;
  logged_ = true;
  last_ = std::string(text);
  logged_at_ = now;
  return true;
}

bool ConditionLog::due(double now) {
  if (!active_) {
    active_ = true;
    since_ = now;
    last_logged_ = now;
    return true;
  }
  if (now - last_logged_ >= interval_) {
    last_logged_ = now;
    return true;
  }
  return false;
}

bool ConditionLog::ended() {
  if (!active_) return false;
  active_ = false;
  return true;
}

void ConditionLog::emit(Logger& log, std::string message) {
  last_message_ = message;
  log.log(level_, code_, std::move(message));
}

void ConditionLog::ends(Logger& log, double now) {
  if (!ended()) return;
  if (!log.is_enabled_for(level_)) return;
  log.log(level_, std::nullopt, fmt::format("Ended after {:.0f} s: {}", std::max(0.0, now - since_), last_message_));
}

ConditionLog& ConditionLogs::at(std::string_view subject, int level, std::optional<int> code) {
  auto found = conditions_.find(subject);
  if (found == conditions_.end()) {
    found = conditions_.emplace(std::string(subject), Entry{ConditionLog(level, code, interval_)}).first;
  }
  found->second.raised = true;
  return found->second.log;
}

void ConditionLogs::ends(std::string_view subject, Logger& log, double now) {
  const auto found = conditions_.find(subject);
  if (found == conditions_.end()) return;
  found->second.log.ends(log, now);
  conditions_.erase(found);
}

bool ConditionLogs::active(std::string_view subject) const {
  const auto found = conditions_.find(subject);
  return found != conditions_.end() && found->second.log.active();
}

std::string ConditionLogs::family_key(std::string_view family) { return fmt::format("{}/{}", family.size(), family); }

void ConditionLogs::checked(std::string_view family) {
  // Nothing held, nothing to end: a condition raised later in this cycle is
  // raised since the sweep anyway.
  if (conditions_.empty()) return;
  std::string key = family_key(family);
  if (std::find(checked_.begin(), checked_.end(), key) == checked_.end()) checked_.push_back(std::move(key));
}

void ConditionLogs::sweep(Logger& log, double now) {
  for (auto it = conditions_.begin(); it != conditions_.end();) {
    auto& entry = it->second;
    const bool over = !entry.raised && std::any_of(checked_.begin(), checked_.end(), [&](const std::string& prefix) {
      return it->first.starts_with(prefix);
    });
    entry.raised = false;
    if (over) {
      entry.log.ends(log, now);
      it = conditions_.erase(it);
    } else {
      ++it;
    }
  }
  checked_.clear();
}

}  // namespace solvane::logging
