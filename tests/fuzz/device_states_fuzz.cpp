// The device state-record builder: every device kind gets the input's state
// types and two rounds of state values. A value that does not fit may be
// refused with one of our errors; anything else escaping is a finding.
//
// Input: a JSON object {"types": [...], "values": [...], "later": [...]}.
#include <cstdint>

#include "fuzz_input.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/devices/device_kinds.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/nymea/wire_json.hpp"

namespace {

using Json = nlohmann::ordered_json;

void set_states(solvane::BaseDevice& device, const Json& types, const Json& values) {
  try {
    device.set_states(types, values);
  } catch (const solvane::SolvaneError&) {
    // Refused: the previous record stays.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = solvane::fuzzing::as_text(data, size);
  const auto parsed = solvane::wire::parse(text);
  if (!parsed || !parsed->is_object()) return 0;
  const Json& input = *parsed;
  const Json types = input.value("types", Json::array());
  for (const auto kind : solvane::all_device_kinds()) {
    const auto device = solvane::make_device(kind, "{thing}");
    set_states(*device, types, input.value("values", Json::array()));
    set_states(*device, types, input.value("later", Json::array()));
    if (device->is_initialized()) {
      try {
        device->current_power();
        device->max_power();
      } catch (const solvane::SolvaneError&) {
        // A state these need is missing.
      }
    }
  }
  return 0;
}
