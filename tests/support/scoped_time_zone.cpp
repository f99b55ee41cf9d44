/*
 * Swaps TZ for a scope, copying the old value before setenv can invalidate getenv's pointer, and
 * reloads the zone after each change.
 */
#include "support/scoped_time_zone.hpp"

#include <cstdlib>

#include "solvane/foundation/clock.hpp"

namespace solvane::testing {

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) saved_ = old;
  setenv("TZ", zone, 1);
  reload_timezone();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_) {
    setenv("TZ", saved_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  reload_timezone();
}

}  // namespace solvane::testing
