/*
 * Renders the running mean through py_repr, so a total of 3.0 over two samples shows 1.5.
 */
#include "solvane/foundation/mean_aggregator.hpp"

#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

std::string MeanAggregator::str() const {
  std::string mean = count_ > 0 ? pyfmt::py_repr(calculate_mean()) : "0";
  return fmt::format("MeanAggregator(total={}, samples={})", mean, count_);
}

}  // namespace solvane
