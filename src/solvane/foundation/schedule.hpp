#pragma once
// Named step-function time series over one planning period, each with a default.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "solvane/foundation/date_time.hpp"

namespace solvane {

// (time, value) pairs in ascending time order.
using ScheduledValues = std::vector<std::pair<DateTime, double>>;

// What travels with a charge point's schedule; its users change it in place.
struct ScheduleContext {
  std::string uuid;         // the charging configuration's unique identifier
  double req_energy = 0.0;  // kWh the vehicle needs
  std::string target_time;  // the charging configuration's end time, unchanged
};

// Previous-value step function: the value of the latest point at or before t,
// defined from the first to the last point time, both included.
class StepFunction {
 public:
  // Points in any order; among points of equal time the later one counts.
  explicit StepFunction(std::vector<std::pair<double, double>> points);
  // No value outside the defined range (NaN included).
  std::optional<double> operator()(double t) const;

 private:
  std::vector<double> times_;
  std::vector<double> values_;
};

class Schedule {
 public:
  Schedule(const DateTime& start, const DateTime& end, std::shared_ptr<ScheduleContext> context = nullptr);

  DateTime start;
  DateTime end;
  std::shared_ptr<ScheduleContext> context;  // null: none

  // A constant series: (start, value) and (end, value); its step function is built
  // at the first query.
  void add_default_schedule(const std::string& name, double default_value);
  // Stores the default, then the points if the first lies at or after `start` and
  // the last at or before `end` (error 16 otherwise, points not stored).
  // LookupError for an empty list, after the default is stored.
  void add_schedule(const std::string& name, ScheduledValues values, double default_value);
  // The series' value at `ts`; outside the step function's range warning 53 and
  // the default. LookupError for a series without points.
  double get_schedule_val(const std::string& name, const DateTime& ts);
  // The same at POSIX seconds, for callers that hold the clock's time.
  double get_schedule_val(const std::string& name, double posix_seconds);
  // Builds the series' step function from its points, one hour of extension on
  // each side. LookupError for a series without points.
  void _gen_fit(const std::string& name);

  // The per-series items; LookupError when absent.
  double get_default(std::string_view name) const;
  const ScheduledValues& get_raw(std::string_view name) const;
  bool has_raw(std::string_view name) const;
  bool has_fit(std::string_view name) const;

  double max_curr_default() const { return get_default("max_curr"); }
  const ScheduledValues& max_curr_raw() const { return get_raw("max_curr"); }
  double sg_ready_default() const { return get_default("sg_ready"); }

 private:
  struct Series {
    std::optional<double> default_value;
    std::optional<ScheduledValues> raw;
    std::optional<StepFunction> fit;
  };
  const Series* find(std::string_view name) const;
  std::map<std::string, Series, std::less<>> series_;
};

}  // namespace solvane
