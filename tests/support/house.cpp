/*
 * Drives an EMS against a scripted nymea and a clock that moves only when told, so that a test can
 * run one cycle at a time and look at what was sent. A house first collects things and
 * configuration replies, then builds the EMS, then takes controllers or a PV-surplus manager, and
 * from there each step reads, releases and updates in that order. Output is not stored in the
 * house: two offsets into nymea's call log mark where the current step and the unread actions
 * begin. The preset functions return the things plus a setup callback, and their companion build
 * functions finish the houses that the callback leaves unbuilt.
 */
#include "support/house.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/foundation/signals.hpp"

namespace solvane::testing {

namespace {
using Json = nlohmann::ordered_json;

bool house_has_thing(const std::vector<Thing>& things, const std::string& id) {
  return std::any_of(things.begin(), things.end(), [&](const Thing& thing) { return thing.id == id; });
}
}  // namespace

// ---------------------------------------------------------------- recording

double RecordingController::handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) {
  // The call is recorded before an answer is chosen, so a request that finds no prepared answer
  // still shows up. All recorders of a house append to the same vector, which keeps the order of
  // calls across devices.
  calls_.push_back(
      fmt::format("{} shiftable({}, {})", device().nymea_thing_id, power_mean_for_device, power_now_for_device));
  // Calling front() on an empty deque is undefined, so the exhausted case has to return first.
  if (shiftable_answers.empty()) return 0.0;
  const double answer = shiftable_answers.front();
  shiftable_answers.pop_front();
  return answer;
}

bool RecordingController::request_switch_off() {
  calls_.push_back(device().nymea_thing_id + " switch_off()");
  return switch_off_answer;
}

double RecordingController::accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) {
  calls_.push_back(
      fmt::format("{} accumulate({}, {})", device().nymea_thing_id, control_output_power_delta, power_now_to_steal));
  // The answer comes from the replaceable function, called after recording, so an answer that
  // throws still leaves its call in the list.
  return accumulate(control_output_power_delta, power_now_to_steal);
}

// Only the record changes: takes_part, available_power and the other answers stay as the test set
// them, so the controller goes on answering as before.
void RecordingController::set_device_pv_surplus_fault_state() {
  calls_.push_back(device().nymea_thing_id + " fault()");
}

// -------------------------------------------------------------------- house

House::House(std::vector<Thing> things) : fx(std::move(things)) {}

// The setup runs in the constructor's body, when every member exists, so it may build the EMS and
// add controllers. A preset without a setup just leaves the things in place.
House::House(Preset preset) : fx(std::move(preset.things)) {
  if (preset.setup) preset.setup(*this);
}

// The manager is cleaned up while the EMS and its devices still exist. It is null when neither
// manager() nor a step with the manager ever ran.
House::~House() {
  if (manager_) manager_->cleanup();
}

void House::use_cases(const std::vector<std::string>& use_cases) { fx.set_use_cases(use_cases); }

// The reply is an object with the list as its one member, such as {"heatingConfigurations":
// [...]}. It replaces nothing in an EMS that is already running until the configuration is read
// again.
void House::configure_list(const std::string& operation, const char* key, Json entries) {
  fx.set_reply(operation, Json{{key, std::move(entries)}});
}

void House::configure_price_device(const std::string& thing_id) {
  configure_list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations",
                 Json::array({{{"dynamicElectricPricingThingId", thing_id}}}));
}

void House::set_battery_config(Json record) {
  // The copy has to be taken before the record is moved into the reply below. It is the base for
  // update_battery_config as long as the EMS is not built.
  battery_record_ = record;
  configure_list("get_battery_configs", "batteryConfigurations", Json::array({std::move(record)}));
}

void House::set_charging_config(Json record) {
  charging_record_ = record;
  configure_list("get_charging_configs", "chargingConfigurations", Json::array({std::move(record)}));
}

void House::update_battery_config(const Json& members) {
  // Once built, nymea's record holds the daemon's writes too.
  Json record = fx.built() ? battery_config() : battery_record_;
  // Merges at the top level: {"optimizationEnabled": true} changes that member and keeps
  // "batteryThingId". A nested object is replaced whole. With no record so far the base is null,
  // which update() treats as an empty object, so the result is just the given members.
  record.update(members);
  set_battery_config(std::move(record));
}

void House::update_charging_config(const Json& members) {
  // The base is the record last given to set_charging_config, before and after the build alike.
  Json record = charging_record_;
  record.update(members);
  set_charging_config(std::move(record));
}

EMS& House::build() {
  EMS& ems = build_unpolled();
  // The devices are polled before the use cases are taken, and mark() comes last so that neither
  // connecting nor this first poll counts as output of the test.
  ems.device_manager->update_devices();
  ems.use_cases = ems.tarvell_config->use_cases();
  mark();
  return ems;
}

EMS& House::build(const std::vector<std::string>& use_cases_) {
  // The use cases must be in place before the EMS connects, because the build reads them from the
  // configuration.
  use_cases(use_cases_);
  return build();
}

EMS& House::build_unpolled(EmsSettings settings) {
  EMS& ems = fx.build(std::move(settings));
  for (const auto& thing : fx.things) {
    // Skips things that the EMS registered by itself while connecting, so no thing gets a second
    // device.
    if (!ems.device_manager->get_device_by_id(thing.id)) ems.add_device(make_device(thing.kind, thing.id));
  }
  return ems;
}

RecordingController& House::fake(const std::string& thing_id) {
  // The recorder keeps a reference to the house's `calls`. That member is declared before the EMS
  // fixture and so is destroyed after it.
  const ControllerKind cls{"RecordingController", [this](BaseDevice& device, ControllerContext& context) {
                             return std::make_unique<RecordingController>(device, context, calls);
                           }};
  auto* controller = dynamic_cast<RecordingController*>(ems().add_controller(fx.device<BaseDevice>(thing_id), cls));
  // The cast gives null both when no controller was made and when it is of another kind; either
  // way the test stops here instead of using a null pointer.
  if (controller == nullptr) throw std::logic_error("House: no controller for " + thing_id);
  return *controller;
}

PrioPowerFlowManager& House::manager() {
  // Needs a built EMS, since the manager is tied to its device manager. Later calls return the
  // same manager, with whatever state it has gathered.
  if (!manager_) manager_ = std::make_unique<PrioPowerFlowManager>(*ems().device_manager, fx.clock);
  return *manager_;
}

void House::set(const std::string& thing_id, const std::string& state, StateJson value) {
  fx.nymea().set_state(thing_id, state, std::move(value));
}

void House::set(const std::string& thing_id, const std::string& state, StateJson value, StateJson min_value,
                StateJson max_value) {
  fx.nymea().set_state(thing_id, state, std::move(value), std::move(min_value), std::move(max_value));
}

void House::remove(const std::string& thing_id, const std::string& state) { fx.nymea().remove_state(thing_id, state); }

void House::read_config() { ems().tarvell_config->update_all(); }

void House::poll() {
  // The configuration comes first, so the devices are polled under this cycle's settings and not
  // the last one's.
  if (reads_config) read_config();
  ems().device_manager->update_devices();
}

void House::ledger_pass() {
  const DeviceManager& registry = *ems().device_manager;
  // The first callback decides on each note: no value keeps it, a text is the reason for letting
  // it go. A thing that has no registered device at all counts as unmanaged too. The second
  // callback tells the ledger whether the registry lists a thing.
  ems().release_ledger->release_unmanaged(
      fx.nymea(),
      [&](const ReleaseNote& note) -> std::optional<std::string> {
        const auto device = registry.get_device_by_id(note.thing_id);
        if (device && device->controller != nullptr) return std::nullopt;
        return "no controller manages it";
      },
      [&](const std::string& thing_id) { return registry.lists(thing_id); });
}

void House::step() {
  // Taken before the poll, so configuration writes made by the poll, the ledger or a controller
  // all belong to this step. The offset for actions() is left alone, so actions pile up over
  // several steps until they are read.
  from_ = fx.nymea().calls().size();
  poll();
  ledger_pass();
  if (with_manager) {
    manager().update();
  } else {
    // Controllers run in the order they were added; one built again on its device moves to the
    // end.
    for (BaseController* unit : units_) unit->update();
  }
}

void House::steps(int n, double seconds) {
  for (int i = 0; i < n; ++i) {
    // Time passes before the step: steps(3, 0.5) runs cycles at 0.5, 1.0 and 1.5 seconds after the
    // start. With `n` of zero or less nothing happens and the clock stands still.
    advance(seconds);
    step();
  }
}

std::vector<Action> House::actions() {
  const auto& sent = fx.nymea().calls();
  // Reading consumes: with 12 calls logged and an offset of 9, calls 9 to 11 are searched and the
  // offset becomes 12, so asking again at once gives an empty list. The clamp keeps subspan()
  // within bounds if the log is shorter than the offset.
  auto result = actions_among(std::span<const NymeaCall>(sent).subspan(std::min(actions_from_, sent.size())));
  actions_from_ = sent.size();
  return result;
}

std::vector<Json> House::battery_config_writes() {
  const auto& sent = fx.nymea().calls();
  std::vector<Json> writes;
  // Unlike actions(), this does not move its offset, so it can be asked repeatedly within a step
  // with the same result. A matching call without the expected members throws from at().
  for (std::size_t i = from_; i < sent.size(); ++i) {
    if (sent[i].method == "set_battery_config") writes.push_back(sent[i].args.at("params").at("batteryConfiguration"));
  }
  return writes;
}

// Moves both offsets to the end of nymea's log. The hook calls recorded in `calls` are not
// cleared.
void House::mark() { from_ = actions_from_ = fx.nymea().calls().size(); }

Json House::battery_config() {
  // Asks the fake nymea afresh instead of using the house's copy. Without an entry the result is a
  // null Json, so callers can tell a missing record from an empty object.
  const Json reply = fx.nymea().get_battery_configs();
  const auto& list = reply.at("batteryConfigurations");
  return list.empty() ? Json() : list.front();
}

// ------------------------------------------------------------------ presets

Preset heating_house(std::vector<Thing> things, std::function<void(House&)> before_build) {
  return {std::move(things), [before_build = std::move(before_build)](House& house) {
            // The handler reads only the configurations of enabled use cases.
            house.use_cases(
                {"HemsUseCaseHeating", "HemsUseCaseHeatingRod", "HemsUseCaseSwitch", "HemsUseCaseDynamicEPricing"});
            // Runs after the use cases are set and before the build, so the callback can replace
            // them and its replies are there when the EMS connects.
            if (before_build) before_build(house);
            house.build();
          }};
}

void name_usual_things(House& house) {
  const auto& things = house.fx.things;
  // Each reply is given only when its thing is in the house, so the configuration does not name a
  // thing that is absent. The ids are fixed; a meter with another id is not picked up.
  if (house_has_thing(things, "ntp")) house.fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
  if (house_has_thing(things, "epex")) house.fx.set_reply("get_datasource_plugins", Json{{"epexdatasource", "epex"}});
  if (house_has_thing(things, "price")) house.configure_price_device("price");
  if (house_has_thing(things, "cp")) house.set_charging_config(Json{{"evChargerThingId", "cp"}});
}

Thing battery_thing(std::vector<std::string> interfaces) {
  // States with three numbers are value, minimum and maximum. The three switches start off and
  // both limits start at their top, 5000 and 100, so a test sees the battery unrestricted until
  // something is sent.
  return Thing{DeviceKind::Battery,
               "bat",
               {{"currentPower", 0.0},
                {"capacity", 10.0},
                {"batteryLevel", 50, 0, 100},
                {"enableForcePower", false},
                {"forcePower", 0.0, -5000.0, 5000.0},
                {"activateLpc", false},
                {"powerLimitConsumer", 5000.0, 0.0, 5000.0},
                {"activateMaxSoC", false},
                {"setMaxSoC", 100}},
               std::move(interfaces)};
}

Preset battery_house(std::vector<std::string> interfaces, Json config, std::vector<Thing> more_things) {
  std::vector<Thing> things = {
      {DeviceKind::EnergyMeter, "ntp", {{"currentPower", 500.0}}},
      battery_thing(std::move(interfaces)),
      {DeviceKind::DynamicElectricityPricing, "price", {{"currentTotalCost", 25.0}, {"averageDeviation", 0}}},
      {DeviceKind::EPEXDataSource, "epex"},
      {DeviceKind::ChargePoint, "cp", {{"pluggedIn", false}}},
  };
  // Extra things are appended, not merged: one that reuses an id such as "cp" does not replace the
  // usual thing.
  things.insert(things.end(), more_things.begin(), more_things.end());
  return {std::move(things), [config = std::move(config)](House& house) {
            name_usual_things(house);
            Json record = Json{{"batteryThingId", "bat"}};
            // The given members are laid over the default, so a config with its own
            // "batteryThingId" wins over "bat". The house is not built here, which leaves room for
            // a test to change replies before battery_build.
            record.update(config);
            house.set_battery_config(record);
          }};
}

BatteryController& battery_build(House& house, const std::vector<std::string>& use_cases) {
  house.build(use_cases);
  auto& unit = house.add<BatteryController>("bat", battery_controller_class());
  // build() has already marked once; this second mark also drops whatever was sent while the
  // controller was being added.
  house.mark();
  return unit;
}

Preset charge_point_house(ChargingConfiguration config, ChargePointOptions options) {
  std::vector<ThingState> cp_states = {{"pluggedIn", true},        {"power", false},
                                       {"charging", false},        {"maxChargingCurrent", 6, 6, 16},
                                       {"phaseCount", 3, 1, 3},    {"currentPower", 0},
                                       {"totalEnergyConsumed", 100.0}, {"desiredPhaseCount", 3, 1, 3}};
  // A given state replaces the default of the same name whole, range included:
  // {"maxChargingCurrent", 10, 6, 32} ends the 16 A maximum. A name not among the defaults is
  // added.
  for (const auto& extra : options.cp_states) {
    auto same = std::find_if(cp_states.begin(), cp_states.end(),
                             [&](const ThingState& state) { return state.name == extra.name; });
    if (same != cp_states.end()) {
      *same = extra;
    } else {
      cp_states.push_back(extra);
    }
  }
  std::vector<std::string> interfaces;
  if (options.phaseswitching) interfaces.emplace_back("phaseswitching");
  std::vector<Thing> things = {
      {DeviceKind::ChargePoint, "cp", cp_states, interfaces},
      {DeviceKind::Car, "car", {{"capacity", 50}, {"batteryLevel", 40, 0, 100}, {"minChargingCurrent", 6, 6, 32}}},
  };
  if (options.price_device) {
    things.push_back(
        {DeviceKind::DynamicElectricityPricing,
         "price",
         {{"currentTotalCost", 30.0}, {"averageTotalCost", 30.0}, {"lowestPrice", 20.0}, {"highestPrice", 50.0}}});
  }
  return {std::move(things), [config = std::move(config), options](House& house) {
            // The time zone is set first, so that the build and the schedule's dates already fall
            // under it. The price configuration likewise has to precede the build two lines down.
            house.time_zone("Europe/Berlin");
            if (options.price_device) house.configure_price_device("price");
            // Only the setup of the heating preset is borrowed, for its use cases and its build.
            // Its empty list of things goes unused, as the house already holds its own.
            heating_house({}).setup(house);
            charge_point_controller(house, config);
          }};
}

CPController& charge_point_controller(House& house, const ChargingConfiguration& config, double req_energy) {
  // Adding on the same device discards the controller built here earlier. Otherwise
  // unit<CPController>() would find two and throw. References to the former controller are invalid
  // from here on.
  auto& controller = house.add<CPController>(house.device<ChargePoint>("cp"), config);
  house.device<ChargePoint>("cp").assigned_car = house.fx.device<Car>("car");
  // Must follow the add, because the schedule is handed to the controller that the house finds by
  // its kind.
  install_cp_schedule(house, req_energy);
  return controller;
}

void install_cp_schedule(House& house, double req_energy) {
  // The schedule covers 24 hours from the fake clock's present time, 86400 seconds, and does not
  // follow the clock afterwards. Its default of 32 A lies above the preset charger's 16 A maximum,
  // so it does not set a lower cap than the charger.
  const double start = house.clock().now();
  auto schedule =
      std::make_shared<Schedule>(DateTime::from_timestamp(start), DateTime::from_timestamp(start + 86400),
                                 std::make_shared<ScheduleContext>(ScheduleContext{"uuid-7", req_energy, "07:00:00"}));
  schedule->add_default_schedule("max_curr", 32);
  house.unit<CPController>().set_schedule(schedule);
}

ChargingSession& cp_session(House& house) {
  // The session is held by the controller, so fetch it again after the controller has been
  // rebuilt.
  auto* held = house.unit<CPController>().session();
  check(held != nullptr, "no charging session");
  return *held;
}

Preset charging_house() {
  return {{{DeviceKind::EnergyMeter, "ntp", {{"currentPower", 0.0}}},
           {DeviceKind::GridSupport, "grid", {}},
           {DeviceKind::Battery, "bat", {{"currentPower", 0.0}}},
           {DeviceKind::HeatPump, "hp", {}, {"smartgridheatpump"}},
           {DeviceKind::ChargePoint, "cp", {{"phaseCount", 3, 1, 3}, {"maxChargingCurrent", 16, 6, 16}}},
           {DeviceKind::Car, "car", {{"batteryLevel", 30, 0, 100}, {"capacity", 60}}}},
          [](House& house) {
            auto& fx = house.fx;
            fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
            fx.set_reply("get_grid_support_thing_id", "grid");
            house.configure_list("get_heating_configs", "heatingConfigurations",
                                 Json::array({{{"heatPumpThingId", "hp"}}}));
            house.use_cases({"HemsUseCaseCharging", "HemsUseCaseHeating", "HemsUseCaseBattery"});
            house.set_charging_config({{"evChargerThingId", "cp"},
                                       {"carThingId", "car"},
                                       {"optimizationMode", 1000},
                                       {"targetPercentage", 80},
                                       {"optimizationEnabled", true},
                                       {"uniqueIdentifier", "session-1"},
                                       {"endTime", "07:30:00"}});
            house.set_battery_config({{"batteryThingId", "bat"}});
            // The hook captures the fixture by reference and is stored inside that same fixture,
            // and a house can be neither copied nor moved, so the reference stays valid.
            fx.parts.on_event = [&fx](const std::string& event) {
              if (event == "quorex.gen_cp_schedule") {
                // Read when the event fires, not during setup, because the EMS does not exist yet
                // at that point. For a start at 12:00 the answer is 16 A from 12:00 and 10 A from
                // 12:15, 900 seconds later.
                const DateTime start = fx.ems().start_time;
                fx.parts.quorex->cp_schedule = {{start, 16.0}, {add_wall_seconds(start, 900), 10.0}};
              }
            };
          }};
}

EMS& charging_build(House& house, const ChargingStart& start) {
  // Has to come first: the controllers below need the registered devices, and the heat pump's kind
  // is made from its device.
  EMS& ems = house.build_unpolled(start.settings);
  auto& fx = house.fx;
  house.add("bat", fx.subsystems.battery);
  house.add("hp", fx.subsystems.hp_controller_class(*fx.device<BaseDevice>("hp")));
  if (start.cp_controller) {
    // The mode is set right after the controller is added, so the first cycle already sees it.
    house.add<FakeCPController>("cp", fx.subsystems.cp_controller_class(ems.tarvell_config->charging_config())).mode =
        start.cp_mode;
  }
  return ems;
}

EMS& charging_start(House& house, const ChargingStart& start) {
  EMS& ems = charging_build(house, start);
  // Nothing is marked here or in charging_build, so the first actions() afterwards also covers
  // connecting and this cycle; call mark() to leave them out.
  house.run_cycles(1);
  return ems;
}

// Throws, as find_unit does, if the test has added a second controller of that kind.
FakeCPController* cp_fake(House& house) { return house.find_unit<FakeCPController>(); }

Preset manager_house(std::vector<Thing> things, std::optional<Json> battery_config) {
  return {std::move(things), [battery_config = std::move(battery_config)](House& house) {
            if (battery_config) house.set_battery_config(*battery_config);
            // With the configuration read off, later polls cannot overwrite the lists and settings
            // that the test sends by signal.
            house.reads_config = false;
            house.with_manager = true;
            // Leaves out the poll, the use cases and the mark that build() adds, so a test that
            // wants only its own output calls mark() itself.
            house.build_unpolled();
            // The signals remember across tests and across the EMS's first reading.
            signals::pv_surplus_priolist_changed().send({}, {});
            signals::dev_config_pv_surplus_changed().send({}, {});
            signals::battery_config_changed().send({}, {});
          }};
}

void send_priolists(House& house, const Priolist& default_list, const Priolist& custom_list) {
  signals::pv_surplus_priolist_changed().send(house.ems().tarvell_config.get(),
                                              std::pair<Priolist, Priolist>(default_list, custom_list));
}

void send_priolists(House& house, const std::vector<std::string>& thing_ids) {
  // The default and the custom list are made separately from the same ids, so both hold the same
  // order.
  send_priolists(house, Priolist::of(thing_ids), Priolist::of(thing_ids));
}

void send_pv_surplus_settings(House& house, const DevConfigPvSurplus& config) {
  signals::dev_config_pv_surplus_changed().send(house.ems().tarvell_config.get(), config);
}

void send_battery_settings(House& house, const BatteryConfiguration& config) {
  signals::battery_config_changed().send(house.ems().tarvell_config.get(), config);
}

std::string prio_log_line(const std::string& level_and_code, const std::string& message) {
  // Joins the parts with single spaces: level and code, then logger name, then message. The text
  // must match the captured line exactly, so the message includes any prefix of its own.
  return level_and_code + " " + kPrioLogger + " " + message;
}

std::vector<std::string> prio_ids(const Priolist& list) {
  std::vector<std::string> ids;
  // A null entry gets a placeholder instead of being skipped, so the result has the list's length
  // and positions can be compared.
  for (const auto& e : list) ids.push_back(e ? e->thingId : "(null)");
  return ids;
}

Thing prio_battery(const std::string& thing_id, int level, double power) {
  return {DeviceKind::Battery,
          thing_id,
          {{"currentPower", power},
           {"batteryLevel", level, 0, 100},
           {"maxChargingRate", 3000.0},
           {"maxDischargingRate", 3000.0}}};
}

std::shared_ptr<PriolistEntry> prio_entry(const std::string& thing_id, bool locked) {
  return std::make_shared<PriolistEntry>(thing_id, locked);
}

}  // namespace solvane::testing
