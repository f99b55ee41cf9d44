#pragma once
// Everything that reads the time or sleeps does it through a Clock, so tests run
// on a fake clock and never sleep.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace solvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, POSIX seconds.
  virtual double now() const = 0;
  // Monotonic seconds from an arbitrary origin: for elapsed intervals only.
  virtual double monotonic() const = 0;
  // Sleeps up to `seconds`; returns false when interrupted early.
  virtual bool sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  bool sleep(double seconds) override;
  // Wakes a sleeper early; safe to call from a signal-handling thread.
  void interrupt();
  void clear_interrupt();
  bool interrupted() const { return interrupted_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> interrupted_{false};
};

// Local-time conversions through the C library (honours TZ).
std::tm to_local_tm(double posix_seconds);
// Local broken-down time to POSIX seconds; tm_isdst is taken as unknown (-1).
double from_local_tm(std::tm tm);
// Offset of local time from UTC at that instant, in seconds.
long utc_offset_at(double posix_seconds);
// Re-reads TZ; tests call it after setenv("TZ", ...).
void reload_timezone();

}  // namespace solvane
