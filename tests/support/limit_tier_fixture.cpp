/*
 * Surrounds a test's things with a grid-support thing and a grid meter, answers the energy
 * plugin's calls from canned replies and runs a limit tier on the result. The handler and the tier
 * are created when first asked for, and tier() asks for the handler itself. Configuration lists
 * set earlier wait as replies; later ones also make an existing handler update.
 */
#include "support/limit_tier_fixture.hpp"

#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/foundation/hems_use_case.hpp"

namespace solvane::testing {

namespace {

std::vector<Thing> with_grid_things(std::vector<Thing> things, double ntp_power) {
  // Both inserts go to the front, so the house is in the order grid, ntp, then the test's things.
  things.insert(things.begin(),
                {DeviceKind::GridSupport,
                 "grid",
                 {{"isLpcActive", false}, {"lpcValue", 0.0}, {"isLppActive", false}, {"lppValue", 0.0}}});
  things.insert(things.begin() + 1, {DeviceKind::EnergyMeter, "ntp", {{"currentPower", ntp_power}}});
  return things;
}

}  // namespace

// level_and_code covers the first two fields of LogCapture's format, so a line without a code
// still needs its placeholder, as in "DEBUG -".
std::string limit_tier_log_line(const std::string& level_and_code, const std::string& message) {
  return level_and_code + " " + kLimitTierLogger + " " + message;
}

LimitTierFixture::LimitTierFixture(const std::vector<Thing>& things, double ntp_power)
    : CycleFixture(with_grid_things(things, ntp_power)) {
  // Walks the caller's list, which lacks the added grid and ntp; the ids are turned into devices
  // later, in tier().
  for (const Thing& thing : things) {
    if (thing.kind == DeviceKind::PV) pv_ids_.push_back(thing.id);
  }
  std::vector<std::string> use_cases;
  for (HemsUseCase use_case : all_hems_use_cases) use_cases.emplace_back(value(use_case));
  nymea().set_use_cases(use_cases);
  nymea().set_reply(
      "get_ems_config",
      nlohmann::ordered_json{{"emsConfigurations", nlohmann::ordered_json::array({nlohmann::ordered_json::object()})}});
}

LimitTierFixture::~LimitTierFixture() = default;

void LimitTierFixture::configure(const std::string& operation, const std::string& list_key,
                                 nlohmann::ordered_json entries) {
  nymea().set_reply(operation, nlohmann::ordered_json{{list_key, std::move(entries)}});
  if (configurations_) configurations_->update_all();
}

void LimitTierFixture::lpc(bool active, double value) {
  set("grid", "isLpcActive", active);
  set("grid", "lpcValue", value);
}

void LimitTierFixture::lpp(bool active, double value) {
  set("grid", "isLppActive", active);
  set("grid", "lppValue", value);
}

void LimitTierFixture::poll() { registry().update_devices(); }

TarvellEnergyConfigHandler& LimitTierFixture::configurations() {
  if (!configurations_) configurations_ = std::make_unique<TarvellEnergyConfigHandler>(nymea(), clock());
  return *configurations_;
}

LimitTier& LimitTierFixture::tier() {
  if (!tier_) {
    std::optional<std::vector<std::shared_ptr<PV>>> pvs;
    for (const auto& id : pv_ids_) {
      if (!pvs) pvs.emplace();
      pvs->push_back(std::dynamic_pointer_cast<PV>(registry().get_device_by_id(id)));
    }
    // tier_ is declared after configurations_, so it is destroyed first, while the handler passed
    // here still exists.
    tier_ = std::make_unique<LimitTier>(registry(),
                                        std::dynamic_pointer_cast<GridSupport>(registry().get_device_by_id("grid")),
                                        std::dynamic_pointer_cast<EnergyMeter>(registry().get_device_by_id("ntp")),
                                        std::move(pvs), configurations(), clock());
  }
  return *tier_;
}

void LimitTierFixture::run_unit() { tier().update_limits(); }

}  // namespace solvane::testing
