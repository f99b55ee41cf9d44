#pragma once
// Calendar date-times in local time or at a fixed offset, and the rounding and
// next-time helpers the EMS and the optimizer client schedule with.
#include <compare>
#include <ctime>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "solvane/foundation/clock.hpp"

namespace solvane {

// A calendar date and clock time to the microsecond. Without `utc_offset` it is the
// host's local time (TZ); with one it is a time at that fixed offset from UTC.
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<long> utc_offset = std::nullopt;  // seconds east of UTC
  // For a local time shown twice (the hour after a daylight-saving change back):
  // 0 the first occurrence, 1 the second. Comparisons ignore it.
  int fold = 0;

  // The local date-time (no offset) showing that instant. ValueError for a
  // non-finite time or one outside the years 1 to 9999.
  static DateTime from_timestamp(double posix_seconds);
  // The date-time at a fixed offset from UTC showing that instant.
  static DateTime from_timestamp(double posix_seconds, long utc_offset);

  // POSIX seconds. A local time that a daylight-saving change skips counts with
  // the offset in force before the change (a skipped 02:30 is the instant shown as
  // 03:30 afterwards); one shown twice counts by `fold`.
  double timestamp() const;
  // ValueError when a field is out of range ("hour must be in 0..23", ...).
  void validate() const;
  // For strftime; tm_wday and tm_yday are filled, tm_isdst is unknown (-1).
  std::tm to_tm() const;
  // "2024-03-31T03:30:00", with ".ffffff" when there are microseconds and
  // "+05:30" when there is an offset.
  std::string isoformat(char sep = 'T') const;

  // Field by field, as for two values of the same zone; `fold` does not count.
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.fields() == b.fields(); }
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) { return a.fields() <=> b.fields(); }

 private:
  std::tuple<int, int, int, int, int, int, int, std::optional<long>> fields() const {
    return {year, month, day, hour, minute, second, microsecond, utc_offset};
  }
};

// Fields that next_datetime sets besides the hour: `{.minute = 30}`.
struct DateTimeFields {
  std::optional<int> year = std::nullopt;
  std::optional<int> month = std::nullopt;
  std::optional<int> day = std::nullopt;
  std::optional<int> minute = std::nullopt;
  std::optional<int> second = std::nullopt;
  std::optional<int> microsecond = std::nullopt;
};

// Wall-clock arithmetic, as on Python's naive date-times: the clock fields move
// by whole seconds whatever daylight-saving changes lie between; zone and
// microseconds are kept. ValueError outside the years 1 to 9999.
DateTime add_wall_seconds(const DateTime& dt, long long seconds);
// `to` minus `from` on the clock fields, in seconds (microseconds included).
double wall_seconds_between(const DateTime& from, const DateTime& to);

// Rounds POSIX seconds to a multiple of `round_to` seconds counted from the epoch:
// floor when `to` is exactly "down", ceiling for anything else.
// ZeroDivisionError for a `round_to` of 0.
double round_timestamp(double posix_seconds, long round_to = 60, std::string_view to = "down");
// round_timestamp on `dt`, expressed in dt's zone (local when dt has no offset).
DateTime round_time(const DateTime& dt, long round_to = 60, std::string_view to = "down");
// round_timestamp on the clock's current time, as a local date-time.
DateTime round_time(const Clock& clock, long round_to = 60, std::string_view to = "down");

// The earliest date-time later than `current` that shows `hour` and the given
// fields; seconds, microseconds and zone not named are current's. Days are added
// on the calendar, so across a daylight-saving change the clock time is kept.
// ValueError for a field out of range; nothing is clamped.
DateTime next_datetime(const DateTime& current, int hour, const DateTimeFields& fields = {});
// next_datetime as POSIX seconds.
double next_timestamp(const DateTime& current, int hour, const DateTimeFields& fields = {});

// ---- reading date-time text ----
// Each form accepts what its source writes, no more; they share one digit
// reader. Digits are ASCII digits only.

// A date, or a date and time, as Python's fromisoformat reads it: "YYYY-MM-DD";
// optionally "T" or a blank, "HH:MM", then optionally ":SS" with an optional
// "." or "," and one or more fraction digits (those past the sixth cut off),
// then optionally "Z", "z", "+HH:MM", "+HHMM" or the same with "-". ValueError
// "Invalid isoformat string: '<text>'" for anything else or a field out of range.
DateTime parse_iso_date_time(std::string_view text);

// A clock time on the date of `day`, no zone: an empty `time_text` is midnight;
// else "T" or a blank, "HH", then optionally ":MM", ":SS" and a fraction as
// above, each only after the one before. ValueError "Invalid isoformat string:
// '<YYYY-MM-DD of day><time_text>'" for anything else or a field out of range.
DateTime parse_iso_time_of_day(const DateTime& day, std::string_view time_text);

// The whole text as strptime reads "%Y-%m-%d<sep>%H:%M:%S<suffix>": four year
// digits, one or two digits for each other field, `sep` and `suffix` as they
// stand; no zone, no fraction. ValueError "time data '<text>' does not match
// format '<pattern>'" for another form, or the range error of DateTime::validate.
DateTime parse_ymd_hms(std::string_view text, std::string_view sep, std::string_view suffix);

}  // namespace solvane

// "{}" writes a date-time as Python's str() does: "2024-05-10 00:00:00".
template <>
struct fmt::formatter<solvane::DateTime> : fmt::formatter<std::string_view> {
  auto format(const solvane::DateTime& dt, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(dt.isoformat(' '), ctx);
  }
};
