// Construction, the configuration and its predicates, the tapered power
// bounds, enabling, disabling and cleanup, and the PV-surplus hooks.
#include "solvane/controllers/battery_controller.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/controllers/controller_helpers.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/epex_data_source.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane {

namespace {
// The priority SoC when the configuration lists none.
constexpr int kDefaultTargetSoc = 80;
// W: the steps of a charge limit written while the battery is left out.
constexpr double kChargeLimitStep = 100;

// The charge limit a give-back switches on, W; none where it switches it off.
std::optional<double> switched_on_limit(const ReleaseNote& note) {
  std::optional<double> limit;
  bool on = false;
  for (const ReleaseWrite& write : note.release) {
    if (write.state == "activateLpc") on = write.value.is_boolean() && write.value.get<bool>();
    if (write.state == "powerLimitConsumer" && write.value.is_number()) limit = write.value.get<double>();
  }
  return on ? limit : std::nullopt;
}
}  // namespace

BatteryController::BatteryController(Battery& device, ControllerContext& context_)
    : ControllerFor<Battery>(device, context_) {
  keep_across_passes(no_force_power_log_, "no_force_power");
  keep_across_passes(no_release_force_power_log_, "no_release_force_power");
  writeable_battery_config = std::make_unique<BatteryConfigHandler>(context.nymea_client());
  epexdatasource = context.get_epex_datasource();
  if (!epexdatasource) log().warning("No EPEX datasource found. Avoid zero feed-in will not work.");
  last_zero_feedin_update = context.clock().monotonic();
}

BatteryController::~BatteryController() = default;

BatteryConfiguration BatteryController::_battery_config() const { return context.energy_config().battery_config(); }

bool BatteryController::is_fully_managed() const {
  return device().has_interface("fullymanagedbattery") && _battery_config().fullymanagableBattery;
}

// ------------------------------------------------------------ power bounds

double BatteryController::current_power() const { return device().states().currentPower.value; }

std::optional<double> BatteryController::draw_under(double limit) const {
  const Battery& battery = device();
  if (!battery.steered() || !battery.figures_usable() || is_fully_managed()) return std::nullopt;
  if (!battery.has_interface("controllablebattery") || !power_device_net || *power_device_net < 0) return std::nullopt;
  if (battery.states().batteryLevel.value >= soc_full_threshold) return std::max(current_power(), 0.0);
  return std::clamp(*power_device_net, 0.0, std::max(limit, 0.0));
}

double BatteryController::max_power() const {
  const double device_max = device().max_power().value_or(0.0);
  if (!is_fully_managed()) return device_max;
  const BatteryConfiguration config = _battery_config();
  const double soc = static_cast<double>(device().states().batteryLevel.value);
  if (soc >= config.maxSoC) return 0;
  const double start = config.maxSoC - config.taperSoC;
  // Reached only with taperSoC > 0: soc lies in [start, maxSoC).
  if (soc >= start) return device_max * (1 - (soc - start) / (config.maxSoC - start));
  return device_max;
}

double BatteryController::min_power() const {
  const double device_min = device().min_power();
  if (!is_fully_managed()) return device_min;
  const BatteryConfiguration config = _battery_config();
  const double soc = static_cast<double>(device().states().batteryLevel.value);
  if (soc <= config.minSoC) return 0;
  const double start = config.minSoC + config.taperSoC;
  if (soc <= start) return device_min * (1 - (start - soc) / (start - config.minSoC));
  return device_min;
}

// ------------------------------------------------------------- predicates

bool BatteryController::is_optimization_enabled() const {
  const bool fully_managable = _battery_config().fullymanagableBattery;
  const bool dynamic_charging = _is_dynamic_charging_enabled();
  const bool avoid_zero_feed_in = is_avoid_zero_feed_in_enabled();
  return dynamic_charging || avoid_zero_feed_in || fully_managable;
}

bool BatteryController::_is_dynamic_charging_enabled() const {
  if (!device().has_interface("controllablebattery") || !context.use_case_dyn_pricing()) return false;
  return _battery_config().optimizationEnabled;
}

bool BatteryController::is_avoid_zero_feed_in_enabled() const { return _battery_config().avoidZeroFeedInEnabled; }

void BatteryController::_set_avoid_zero_feed_in_active(bool value) {
  if (_battery_config().avoidZeroFeedInActive == value) return;
  // The cache shows our write only after the next refresh: one write per pass.
  if (active_written_ && *active_written_ == std::pair{pass_, value}) return;
  writeable_battery_config->set_avoid_zero_feed_in_active(value);
  active_written_ = std::pair{pass_, value};
}

// ---------------------------------------------------- lifecycle and state

void BatteryController::set_device_pv_surplus_fault_state() {
  power_device_surplus = 0;
  pv_surplus_fault_log_.holds(log(), controller_helpers::monotonic_now(*this), {.code = 96},
                              "NTP is not connected. Setting battery pv power to 0 W to avoid overloading the grid.");
}

void BatteryController::enable() {
  log().debug("Enabling battery controller.");
  BaseController::enable();
}

void BatteryController::disable() {
  log().debug("Disabling battery controller.");
  _set_avoid_zero_feed_in_active(false);
  BaseController::disable();
}

ControllerReach BatteryController::reach() const {
  ControllerReach reach{{&device()}, {"activateLpc"}};
  auto& read = reach.reads;
  if (const auto ntp = context.get_ntp()) read.push_back(ntp.get());
  // From the context: the controller looks the price thing up only once it
  // first needs it, and it must not read a broken one in that cycle.
  const auto pricing = dyn_pricing || !context.use_case_dyn_pricing() ? dyn_pricing : context.get_dyn_e_pricing();
  if (pricing) read.push_back(pricing.get());
  if (epexdatasource) read.push_back(epexdatasource.get());
  // The charge point only where charging blocks the battery.
  if (_battery_config().blockBatteryOnGridConsumption != BlockBatteryOnGridConsumption::NoBlocking) {
    if (const auto* cp = context.get_cp_controller()) read.push_back(&cp->device());
  }
  return reach;
}

void BatteryController::apply_grid_limit() {
  const auto& cap = device().lpc_battery_power_limit;
  if (!cap) {
    // A refused cap is not tried again once the limit ended.
    forget_refusal("powerLimitConsumer");
    forget_refusal("activateLpc");
    return;
  }
  const double allowed = std::max(*cap, 0.0);
  if (context.left_out(*this)) {
    cap_charge_limit(allowed);
  } else {
    lower_forced_charge(allowed);
  }
}

void BatteryController::lower_forced_charge(double allowed) {
  Battery& battery = device();
  // Only a force of ours: what the house memory holds, not a stale record.
  if (!force_power_driven_ || battery.writable("forcePower") == nullptr ||
      context.ledger().find(battery.nymea_thing_id, "enableForcePower") == nullptr) {
    return;
  }
  // Not known: counted at its highest, so the cap is written once.
  const auto forced = battery.known_as<double>("forcePower");
  if (forced && *forced <= allowed) return;
  const double value = battery.force_power_in_range(allowed);
  log_power_decision(forced.value_or(battery.bound("forcePower", &StateTarget::maxValue).value_or(allowed)), "held");
  if (!battery.known_at("forcePower", value)) battery.set_force_power(value);
}

void BatteryController::cap_charge_limit(double allowed) {
  Battery& battery = device();
  const StateTarget* limit_consumer = battery.writable("powerLimitConsumer");
  // Its states are enough: the interface names what avoid zero feed-in may use.
  if (limit_consumer == nullptr || battery.writable("activateLpc") == nullptr) {
    log_decision("left out:no charge limit",
                 "Battery {}: left out of steering; it has no charge limit, so the consumption limit does not "
                 "reach it.",
                 battery.label());
    return;
  }
  const ReleaseNote* noted = context.ledger().find(battery.nymea_thing_id, "activateLpc");
  // What it had before the cap: once noted, the note's give-back (after a
  // restart too, when its reading shows the cap of the run before) with what
  // its owner changed since, else what it shows now.
  const ReleaseNote own = noted != nullptr ? owner_changes(*noted) : own_charge_limit();
  const std::optional<double> own_limit = switched_on_limit(own);
  // In whole steps below the cap: the tier walks it down a few watts a cycle,
  // and a battery that is not steered need not be written for each.
  const double most = limit_consumer->maxValue.value_or(allowed);
  double value = std::floor(std::min(allowed, most) / kChargeLimitStep) * kChargeLimitStep;
  // Capping lower only: never above a charge limit of its own, nor above one
  // the steered battery kept (avoid zero feed-in) while the cap holds.
  if (own_limit) value = std::min(value, *own_limit);
  if (noted != nullptr && avoid_zero_feedin_power_limit && battery.has_interface("limitableconsumer")) {
    value = std::min(value, *avoid_zero_feedin_power_limit);
  }
  // A note this run did not write (an earlier run's): the cap the battery
  // shows stays the ceiling until this run's share comes down to it, so a
  // restart never loosens it.
  if (noted != nullptr && !cap_caught_up_) {
    const auto shown = battery.known_as<double>("powerLimitConsumer");
    if (battery.known_as<bool>("activateLpc").value_or(false) && shown && value > *shown) {
      value = *shown;
    } else {
      cap_caught_up_ = true;
    }
  }
  if (noted == nullptr && own_limit && value >= *own_limit) {
    log_decision("left out:own limit",
                 "Battery {}: left out of steering; its own charge limit of {:.0f} W keeps it within the consumption "
                 "limit.",
                 battery.label(), *own_limit);
    return;
  }
  log_decision("left out:grid limit",
               "Battery {}: left out of steering; its charge limit holds it to the consumption limit, now {:.0f} W.",
               battery.label(), value);
  ReleaseNote note = own;
  if (noted == nullptr) {
    std::vector<std::string> unread;
    for (const char* state : {"activateLpc", "powerLimitConsumer"}) {
      if (std::none_of(own.release.begin(), own.release.end(), [&](const ReleaseWrite& w) { return w.state == state; })) {
        unread.emplace_back(state);
      }
    }
    if (!unread.empty()) {
      log().warning("Battery {}: its own {} never read, so it cannot be given back; when the consumption limit ends "
                    "the cap stays as the limit left it.",
                    battery.label(), fmt::format("{}", fmt::join(unread, " and ")) + (unread.size() == 1 ? " was" : " were"));
    }
    cap_caught_up_ = true;
    owner_changes_.forget_reads();
  }
  // A new note: a reading taken before may show a give-back just written.
  // What is written is noted with the note first, so that the next start
  // tells it from its owner's change. What nymea refuses is tried again with
  // back-off.
  const double now = context.clock().monotonic();
  const bool write_limit = noted == nullptr || !battery.known_at("powerLimitConsumer", value);
  // Switched on once the limit is taken, unless it is on (its own, or ours).
  const bool on = noted == nullptr ? own_limit.has_value() : battery.known_at("activateLpc", true);
  if (write_limit) owner_changes_.wrote(note, "powerLimitConsumer", value, now);
  if (!on) owner_changes_.wrote(note, "activateLpc", 1, now);
  if (noted == nullptr || note != *noted) note_forced(note);
  bool taken = true;
  if (write_limit) taken = write_retried("powerLimitConsumer", [&] { battery.set_max_charging_power(value); });
  if (taken && !on) write_retried("activateLpc", [&] { battery.enable_power_limit_consumer(true); });
}

void BatteryController::note_owner_changes() {
  if (const ReleaseNote* noted = context.ledger().find(device().nymea_thing_id, "activateLpc")) owner_changes(*noted);
}

ReleaseNote BatteryController::owner_changes(const ReleaseNote& noted) {
  ReleaseNote own = noted;
  if (owner_changes_.take(own, device(), context.clock().monotonic())) {
    const std::optional<double> limit = switched_on_limit(own);
    log().info("Battery {}: its owner changed its own charge limit while the consumption limit caps it; noted in the "
               "house memory as {}, which it gets back when the limit ends.",
               device().label(), limit ? fmt::format("{:.0f} W", *limit) : std::string("switched off"));
  }
  if (own != noted) note_forced(own);
  return own;
}

ReleaseNote BatteryController::own_charge_limit() const {
  const Battery& battery = device();
  // What was read (or last written) only: a value that never came is not
  // given back, and the cap's value stays there.
  std::vector<ReleaseWrite> writes;
  if (const auto limit = battery.known_as<double>("powerLimitConsumer")) {
    writes.push_back({"powerLimitConsumer", type_id("powerLimitConsumer"), *limit});
  }
  if (const auto on = battery.known_as<bool>("activateLpc")) writes.push_back({"activateLpc", type_id("activateLpc"), *on, true});
  return release_note("activateLpc", std::move(writes));
}

void BatteryController::cleanup() {
  if (cleaned_up_) return;
  cleaned_up_ = true;
  ++pass_;
  BaseController::cleanup();
  disable();
  exec_disable_force_power_action();
  _configure_battery_charge_limit(std::nullopt);
  // The user's avoid-zero-feed-in switch stays as the user set it.
  log().debug("Disabling force power action and battery max charging current.");
}

// --------------------------------------------------------- PV-surplus hooks

bool BatteryController::prio_soc_reached(int index_soc_threshold) {
  const BatteryConfiguration config = _battery_config();
  const std::vector<int>& targets = config.targetSocPvSurplus;
  int threshold = kDefaultTargetSoc;
  if (!targets.empty()) {
    const auto last = static_cast<int>(targets.size()) - 1;
    threshold = targets[static_cast<std::size_t>(std::clamp(index_soc_threshold, 0, last))];
  }
  const auto soc = device().states().batteryLevel.value;
  if (soc >= threshold) {
    if (!_soc_reached_logged) {
      log().info("Battery has reached the priority SoC threshold of {}%. Current SoC: {}%", threshold, soc);
      _soc_reached_logged = true;
    }
    return true;
  }
  _soc_reached_logged = false;
  return false;
}

double BatteryController::preserve_battery_control_margin(double control_output_power_delta) const {
  const BatteryConfiguration config = _battery_config();
  const double power = device().states().currentPower.value;
  const double gap =
      std::max(device().max_power().value_or(0.0) - config.batteryPowerRateLimit - power, 0.0);
  if (gap > config.batteryPowerMargin) return control_output_power_delta - config.batteryPowerMargin;
  return control_output_power_delta - gap;
}

ControllerKind battery_controller_class() {
  return controller_class<BatteryController, Battery>("BatteryController");
}

}  // namespace solvane
