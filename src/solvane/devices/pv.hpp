#pragma once
// A PV inverter: the export limit and the production limit, each a switch
// and a value, through which the grid operator's production limit reaches it.
#include <optional>
#include <string>
#include <string_view>

#include "solvane/devices/base_device.hpp"

namespace solvane {

struct PVStates final : States<PVStates> {
  FloatStateVal totalEnergyProduced;
  FloatStateVal currentPower;  // W, negative while producing
  std::optional<FloatStateVal> exportLimit;  // W
  std::optional<BoolStateVal> enableExportLimit;
  std::optional<BoolStateVal> activateLpp;
  std::optional<FloatRangeStateVal> powerLimitProducer;  // W; maxValue = the inverter's highest power

  static const StatesSchema& states_schema();
};

class PV final : public Device<PVStates> {
 public:
  explicit PV(std::string nymea_thing_id);

  // The production limit in W the grid-limit tiers computed for this inverter.
  std::optional<double> lpp_pv_limit;
  bool under_grid_limit() const override { return lpp_pv_limit.has_value(); }
  // A limit switched on, or below the known one.
  bool write_lowers(std::string_view state_name, const StateJson& value) const override;

  // Each sends on every call. The limit setters first switch their limit on
  // unless the last poll shows it on (see shows) and when the value is 0 or more.
  void set_enable_pv_limit(bool value);
  void set_export_limit(double value);  // always sent as a float
  void enable_power_limit_producer(bool value);
  void set_max_production_power(const Number& value);  // sent as given
};

}  // namespace solvane
