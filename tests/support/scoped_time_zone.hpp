#pragma once
#include <optional>
#include <string>

namespace solvane::testing {

// Sets the host's time zone (TZ) while it lives; restores the previous one
// after. Daemons started meanwhile inherit it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace solvane::testing
