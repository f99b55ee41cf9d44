/*
 * Lists the two states of the price source, the series and the start of the current slot, in a
 * schema built on first use, and hands the class name to the base device; nothing here writes to
 * nymea.
 */
#include "solvane/devices/epex_data_source.hpp"

namespace solvane {

namespace {
[[maybe_unused]] logging::Logger& epex_data_source_log = logging::get_logger("solvane.devices.epex_data_source");
}  // namespace

const StatesSchema& EpexDataSourceStates::states_schema() {
  static const StatesSchema schema = StatesSchema::of<EpexDataSourceStates>(
      "EpexDataSourceStates", {
                                  SOLVANE_STATE(EpexDataSourceStates, priceSeries),
                                  SOLVANE_STATE(EpexDataSourceStates, currentSlotISO),
                              });
  return schema;
}

EPEXDataSource::EPEXDataSource(std::string nymea_thing_id) : Device(std::move(nymea_thing_id), "EPEXDataSource") {}

}  // namespace solvane
