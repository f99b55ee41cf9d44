/*
 * Derives two lists from slots_forecast_dt in its order, so entry i of either belongs to slot i,
 * and both are empty when there are no slots.
 */
#include "solvane/optimizer/quorex_base.hpp"

namespace solvane {

std::vector<std::string> QuorexForecasts::slots_forecast() const {
  std::vector<std::string> texts;
  texts.reserve(slots_forecast_dt.size());
  for (const auto& slot : slots_forecast_dt) texts.push_back(slot_time_text(slot));
  return texts;
}

std::vector<double> QuorexForecasts::slots_forecast_ts() const {
  std::vector<double> seconds;
  seconds.reserve(slots_forecast_dt.size());
  for (const auto& slot : slots_forecast_dt) seconds.push_back(slot.timestamp());
  return seconds;
}

}  // namespace solvane
