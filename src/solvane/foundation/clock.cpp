/*
 * Reads the system's clocks, offers a sleep that another thread can cut short, and converts
 * between POSIX seconds and local time.
 */
#include "solvane/foundation/clock.hpp"

#include <chrono>
#include <cmath>

namespace solvane {

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::sleep(double seconds) {
  // Negated so that NaN returns here too instead of reaching wait_for.
  if (!(seconds > 0)) return !interrupted_.load();
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, hence the negation; a flag set beforehand ends the
  // sleep at once and lasts until clear_interrupt.
  return !cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                       [this] { return interrupted_.load(); });
}

void SystemClock::interrupt() {
  {
    // Under the sleeper's lock: set between its test and its wait, the flag
    // would otherwise go unnoticed for the whole sleep.
    std::lock_guard lock(mutex_);
    interrupted_.store(true);
  }
  cv_.notify_all();
}

void SystemClock::clear_interrupt() { interrupted_.store(false); }

std::tm to_local_tm(double posix_seconds) {
  // The cast alone truncates toward zero: -0.5 belongs to second -1, not 0.
  std::time_t t = static_cast<std::time_t>(std::floor(posix_seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

double from_local_tm(std::tm tm) {
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

long utc_offset_at(double posix_seconds) { return to_local_tm(posix_seconds).tm_gmtoff; }

void reload_timezone() { tzset(); }

}  // namespace solvane
