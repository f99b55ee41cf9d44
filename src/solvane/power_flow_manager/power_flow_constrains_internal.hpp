#pragma once
// Helpers shared by the files of the grid-limit tiers.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace solvane {

class BaseDevice;

namespace power_flow_constrains::detail {

// The device's currentPower state value, W; no value when the kind has no such
// state or the last poll did not deliver it.
std::optional<double> current_power_of(const BaseDevice& device);
// The same; LookupError "Device <id> has no currentPower state." without it.
double required_current_power(const BaseDevice& device);
// The entry's "pvThingId" when it is a text.
std::optional<std::string> pv_thing_id(const nlohmann::ordered_json& pv_config);
// The entry's "kwPeak" when it is a finite number, kW.
std::optional<double> kw_peak(const nlohmann::ordered_json& pv_config);

}  // namespace power_flow_constrains::detail
}  // namespace solvane
