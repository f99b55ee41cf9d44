#pragma once
// Running mean of added values (loop durations, power readings).
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace solvane {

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

}  // namespace solvane

template <>
struct fmt::formatter<solvane::MeanAggregator> : fmt::formatter<std::string_view> {
  auto format(const solvane::MeanAggregator& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.str(), ctx);
  }
};
