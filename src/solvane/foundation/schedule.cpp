/*
 * Keeps named series of (time, value) points and answers which value holds at a given moment.
 * Adding a series stores its default and its points; a step function over POSIX seconds is built
 * from them, at once or at the first query, and serves later queries until the points are
 * replaced. A query outside that function's range falls back to the series' default. Queries can
 * therefore change the object, and nothing here is locked.
 */
#include "solvane/foundation/schedule.hpp"

#include <algorithm>
#include <numeric>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"

namespace solvane {

namespace {

logging::Logger& schedule_log = logging::get_logger("solvane.schedule");

// A point's value holds this long before the first and after the last point.
constexpr double kExtension = 3600.0;

}  // namespace

// The stable sort keeps points of equal time in the order given, which is what lets the lookup
// prefer the later one.
StepFunction::StepFunction(std::vector<std::pair<double, double>> points) {
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  times_.reserve(points.size());
  values_.reserve(points.size());
  for (const auto& [t, v] : points) {
    times_.push_back(t);
    values_.push_back(v);
  }
}

std::optional<double> StepFunction::operator()(double t) const {
  // Written as a negated range test so that NaN, which fails both comparisons, also gives no
  // value. Past it, upper_bound cannot return begin(), so the 1 subtracted below stays in range.
  if (times_.empty() || !(t >= times_.front() && t <= times_.back())) return std::nullopt;
  // With times 0, 10, 10, 20, t = 10 finds 20 and steps back to the second 10; t = 20 finds the
  // end and steps back to the last point.
  auto after = std::upper_bound(times_.begin(), times_.end(), t);
  return values_[static_cast<size_t>(after - times_.begin()) - 1];
}

Schedule::Schedule(const DateTime& start_, const DateTime& end_, std::shared_ptr<ScheduleContext> context_)
    : start(start_), end(end_), context(std::move(context_)) {}

void Schedule::add_default_schedule(const std::string& name, double default_value) {
  Series& s = series_[name];
  s.default_value = default_value;
  s.raw = ScheduledValues{{start, default_value}, {end, default_value}};
  s.fit.reset();  // a fit of earlier points would shadow the new constant
}

void Schedule::add_schedule(const std::string& name, ScheduledValues values, double default_value) {
  Series& s = series_[name];
  s.default_value = default_value;
  // The default is already replaced when either check below fails, while points and step function
  // from an earlier call stay in use.
  if (values.empty()) throw LookupError(fmt::format("No values given for schedule {}", name));
  // Compared as shown on the clock, like the slot times they come from: in the
  // hour repeated when daylight saving ends, the period may start at the second
  // 02:00 while the optimizer's first slot reads back as the first one.
  if (values.front().first < start || values.back().first > end) {
    schedule_log.error(logging::Code{16}, "Start and end values not within start and end of Schedule instance");
    return;
  }
  s.raw = std::move(values);
  _gen_fit(name);
}

// Points (7200, 6) and (10800, 10) become steps at 3600, 7200, 10800 and 14400: 9000 gives 6,
// 14400 gives 10, 14401 gives no value.
void Schedule::_gen_fit(const std::string& name) {
  auto it = series_.find(name);
  if (it == series_.end() || !it->second.raw || it->second.raw->empty()) {
    throw LookupError(fmt::format("Schedule has no {}_raw", name));
  }
  Series& s = it->second;
  const ScheduledValues& raw = *s.raw;
  std::vector<std::pair<double, double>> points;
  points.reserve(raw.size() + 2);
  points.emplace_back(raw.front().first.timestamp() - kExtension, raw.front().second);
  for (const auto& [time, value] : raw) points.emplace_back(time.timestamp(), value);
  points.emplace_back(raw.back().first.timestamp() + kExtension, raw.back().second);
  s.fit.emplace(std::move(points));
}

double Schedule::get_schedule_val(const std::string& name, const DateTime& ts) {
  return get_schedule_val(name, ts.timestamp());
}

double Schedule::get_schedule_val(const std::string& name, double posix_seconds) {
  // _gen_fit either throws or leaves a step function in the series, so both dereferences below
  // hold.
  if (!has_fit(name)) _gen_fit(name);
  const Series& s = *find(name);
  if (std::optional<double> value = (*s.fit)(posix_seconds)) return *value;
  schedule_log.warning(logging::Code{53}, "Failed to interpolate schedule {}. Using default value.", name);
  return get_default(name);
}

const Schedule::Series* Schedule::find(std::string_view name) const {
  auto it = series_.find(name);
  return it == series_.end() ? nullptr : &it->second;
}

double Schedule::get_default(std::string_view name) const {
  const Series* s = find(name);
  if (!s || !s->default_value) throw LookupError(fmt::format("Schedule has no {}_default", name));
  return *s->default_value;
}

const ScheduledValues& Schedule::get_raw(std::string_view name) const {
  const Series* s = find(name);
  if (!s || !s->raw) throw LookupError(fmt::format("Schedule has no {}_raw", name));
  return *s->raw;
}

bool Schedule::has_raw(std::string_view name) const {
  const Series* s = find(name);
  return s && s->raw;
}

bool Schedule::has_fit(std::string_view name) const {
  const Series* s = find(name);
  return s && s->fit;
}

}  // namespace solvane
