#pragma once
// Small time and averaging tools shared by the EMS and the optimizer client.
#include <algorithm>
#include <compare>
#include <ctime>
#include <tuple>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "solvane/clock.hpp"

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

  // The local date-time (no offset) showing that instant.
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

// Running mean of added values.
class MeanAggregator {
 public:
  void add(double value) {
    total_ += value;
    ++count_;
  }
  // 0 while nothing was added.
  double calculate_mean() const { return count_ > 0 ? total_ / static_cast<double>(count_) : 0.0; }
  double mean() const { return calculate_mean(); }
  void clear_values() {
    total_ = 0.0;
    count_ = 0;
  }
  double total() const { return total_; }
  long long count() const { return count_; }
  // "MeanAggregator(total=<mean>, samples=<count>)": the mean as Python writes a
  // float ("2.0", "1e-05"), or "0" while empty.
  std::string str() const;

 private:
  double total_ = 0.0;
  long long count_ = 0;
};

// One entry of a kind order for objects seen through their base class `Base`:
// matches instances of T and of classes derived from T. Build it with
// `KindOf<BaseDevice>::of<HeatPump>()`.
template <typename Base>
struct KindOf {
  const std::type_info* type;
  bool (*matches)(const Base&);

  template <typename T>
  static KindOf of() {
    static_assert(std::is_polymorphic_v<Base>, "kinds are told apart at run time");
    return {&typeid(T), [](const Base& object) { return dynamic_cast<const T*>(&object) != nullptr; }};
  }
};

namespace detail {
template <typename Base, typename Item>
const Base* as_base(const Item& item) {
  if constexpr (std::is_convertible_v<const Item&, const Base&>) {
    return &item;
  } else {
    if (!item) return nullptr;
    return &static_cast<const Base&>(*item);
  }
}
}  // namespace detail

// A new list of `items` (pointers, smart pointers or objects) stably ordered by the
// position of the first entry of `type_order` that matches each item; items that
// match none (and null pointers) come last.
template <typename Item, typename Base>
std::vector<Item> sort_by_type_order(const std::vector<Item>& items, const std::vector<KindOf<Base>>& type_order) {
  std::vector<size_t> keys(items.size(), type_order.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Base* object = detail::as_base<Base>(items[i]);
    if (!object) continue;
    for (size_t k = 0; k < type_order.size(); ++k) {
      if (type_order[k].matches(*object)) {
        keys[i] = k;
        break;
      }
    }
  }
  std::vector<size_t> index(items.size());
  std::iota(index.begin(), index.end(), size_t{0});
  std::stable_sort(index.begin(), index.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (size_t i : index) sorted.push_back(items[i]);
  return sorted;
}

}  // namespace solvane

// "{}" writes a date-time as Python's str() does: "2024-05-10 00:00:00".
template <>
struct fmt::formatter<solvane::DateTime> : fmt::formatter<std::string_view> {
  auto format(const solvane::DateTime& dt, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(dt.isoformat(' '), ctx);
  }
};

template <>
struct fmt::formatter<solvane::MeanAggregator> : fmt::formatter<std::string_view> {
  auto format(const solvane::MeanAggregator& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.str(), ctx);
  }
};
