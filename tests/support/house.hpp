#pragma once
// An EMS on a fake nymea and a fake clock over a house of things, for driving
// controllers and the PV-surplus manager cycle by cycle with real devices:
//
//   House house({{DeviceKind::Battery, "bat", {...}, {"controllablebattery"}}});
//   house.set_battery_config({{"batteryThingId", "bat"}, {"optimizationEnabled", true}});
//   house.build({"HemsUseCaseDynamicEPricing"});
//   auto& unit = house.add<BatteryController>("bat", battery_controller_class());
//   house.set("bat", "batteryLevel", 60, 0, 100);
//   house.advance(60);
//   house.step();                  // configuration and devices read, then each added controller's update()
//   EXPECT_THAT(house.actions(), ElementsAre(Action{"bat", "forcePower", 5000.0}));
//
// A controller is either built by the EMS from its class, as the daemon does
// (add(thing_id, cls)), or built here on the device (add<C>(device, ...)).
// The presets at the end set a house up for one family of tests:
//
//   House h(heating_house({{DeviceKind::HeatPump, "hp", {}, {"smartgridheatpump"}}}));
//   House h(charge_point_house(ChargingConfiguration{.optimizationMode = 0}));
#include <concepts>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/configurations.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "support/cycle_fixture.hpp"
#include "support/ems_fixture.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane {
class BatteryController;
class CPController;
class ChargingSession;
}  // namespace solvane

namespace solvane::testing {

class House;

// What a preset hands the house: its things and what it sets up once they are
// in place (configuration, and the build when the preset builds at once).
struct Preset {
  std::vector<Thing> things;
  std::function<void(House&)> setup;
};

// A controller of any consumer kind that answers the PV-surplus manager's
// hooks as set and records the calls that change something, as
// "<thing id> <hook>(<arguments>)": shiftable(mean, now), switch_off(),
// accumulate(step, steal), fault().
class RecordingController final : public BaseController {
 public:
  RecordingController(BaseDevice& device, ControllerContext& context, std::vector<std::string>& calls)
      : BaseController(device, context), calls_(calls) {}

  bool takes_part = true;
  double available_power = 0.0;  // W
  bool can_switch_down = true;
  // Answers of handle_shiftable_power_request in turn; 0.0 once used up.
  std::deque<double> shiftable_answers;
  bool switch_off_answer = true;
  // accumulate_power_delta's answer from the step and the steal; by default
  // the controller takes the whole step.
  std::function<double(double step, double steal)> accumulate = [](double, double) { return 0.0; };

  bool is_pv_optimization_enabled() const override { return takes_part; }
  double available_power_for_system() const override { return available_power; }
  bool device_can_be_switched_down() override { return can_switch_down; }
  double handle_shiftable_power_request(double power_mean_for_device, double power_now_for_device) override;
  bool request_switch_off() override;
  double accumulate_power_delta(double control_output_power_delta, double power_now_to_steal) override;
  void set_device_pv_surplus_fault_state() override;
  ControllerReach reach() const override { return {{&device()}, {}}; }
  void apply_grid_limit() override {}

 private:
  std::vector<std::string>& calls_;
};

class House {
 public:
  using Json = nlohmann::ordered_json;

  explicit House(std::vector<Thing> things = {});
  explicit House(Preset preset);
  ~House();
  House(const House&) = delete;
  House& operator=(const House&) = delete;

  // ---- nymea's configuration; before build(), or read by the next poll() or read_config() ----
  void use_cases(const std::vector<std::string>& use_cases);
  // One configuration list reply, e.g. ("get_heating_configs",
  // "heatingConfigurations", [entry, ...]).
  void configure_list(const std::string& operation, const char* key, Json entries);
  // The dynamic-pricing configuration naming that price device.
  void configure_price_device(const std::string& thing_id);
  // The one battery (charging) configuration record nymea holds.
  void set_battery_config(Json record);
  void set_charging_config(Json record);
  // Replaces these members of the record nymea holds.
  void update_battery_config(const Json& members);
  void update_charging_config(const Json& members);
  // The local time zone while the house lives.
  void time_zone(const char* name) { zone_.emplace(name); }

  // ---- the EMS ----
  // Connects the EMS with `use_cases` (when given), registers a device for
  // every thing it has not found itself, polls them once and takes the use
  // cases as its first cycle does; what was sent so far is forgotten.
  EMS& build();
  EMS& build(const std::vector<std::string>& use_cases);
  // Connects and registers only: the EMS's own first cycle is still to come
  // (run_cycles).
  EMS& build_unpolled(EmsSettings settings = EmsFixture::default_settings());
  // Runs the EMS's own main loop for `cycles` cycles (EmsFixture::run_cycles).
  bool run_cycles(int cycles) { return fx.run_cycles(cycles); }
  // Marks the EMS initialised, as its first cycle does.
  void initialize() { ems().initialized = true; }
  EMS& ems() { return fx.ems(); }
  FakeClock& clock() { return fx.clock; }
  // The registered device of a thing, as its kind.
  template <typename D>
  D& device(const std::string& thing_id);

  // ---- controllers: each one added runs in every step() ----
  // Built by the EMS from its class, for the thing.
  template <typename C = BaseController>
  C& add(const std::string& thing_id, const ControllerKind& cls);
  // Built here on the device: C(device, ems(), args...); it replaces one built
  // here before on the same device.
  template <typename C, std::derived_from<BaseDevice> D, typename... Args>
  C& add(D& device, Args&&... args);
  // A recording controller for the thing, built by the EMS; its calls go to
  // `calls`. It is the manager's to call, so step() leaves it alone.
  RecordingController& fake(const std::string& thing_id);
  // The one controller of kind C added; find_unit: null without one.
  template <typename C>
  C& unit();
  template <typename C>
  C* find_unit();
  // The PV-surplus manager over the house's devices, built on first use (so
  // the lists and settings sent before reach it by replay).
  PrioPowerFlowManager& manager();

  // ---- input ----
  void set(const std::string& thing_id, const std::string& state, StateJson value);
  void set(const std::string& thing_id, const std::string& state, StateJson value, StateJson min_value,
           StateJson max_value);
  void remove(const std::string& thing_id, const std::string& state);
  void advance(double seconds) { fx.clock.advance(seconds); }
  // The configuration read of one cycle.
  void read_config();
  // The configuration read (unless `reads_config` is off) and the device poll of one cycle.
  void poll();
  // The house memory's turn in a cycle, as the EMS gives it before the
  // controllers': it releases the notes of devices that no controller
  // manages (here: of devices without one) and tries again the releases
  // nymea refused.
  void ledger_pass();
  // One cycle: poll(), ledger_pass(), then each added controller's update();
  // in a house `with_manager` the manager's update() instead, which calls the
  // controllers' hooks.
  void step();
  // `n` steps, each after `seconds` have passed.
  void steps(int n, double seconds = 0.5);

  // ---- output ----
  // The actions sent since the last actions() or mark().
  std::vector<Action> actions();
  // The battery configuration records written since the last step began or mark().
  std::vector<Json> battery_config_writes();
  // Forgets what was sent so far.
  void mark();
  // The battery configuration record nymea now holds (after the daemon's writes).
  Json battery_config();

  // Off where the test sends what the configuration handler would itself.
  bool reads_config = true;
  // On where the PV-surplus manager is under test.
  bool with_manager = false;
  // The recorded hook calls of every RecordingController, in order.
  std::vector<std::string> calls;

 private:
  // Before the EMS, so it outlives it.
  std::optional<ScopedTimeZone> zone_;

 public:
  EmsFixture fx;

 private:
  std::size_t from_ = 0;
  std::size_t actions_from_ = 0;
  Json battery_record_;
  Json charging_record_;
  std::vector<BaseController*> units_;
  std::vector<std::unique_ptr<BaseController>> own_;
  std::unique_ptr<PrioPowerFlowManager> manager_;
};

template <typename D>
D& House::device(const std::string& thing_id) {
  auto found = fx.device<D>(thing_id);
  if (!found) throw std::logic_error("House: no device of that kind for " + thing_id);
  return *found;
}

template <typename C>
C& House::add(const std::string& thing_id, const ControllerKind& cls) {
  auto* controller = dynamic_cast<C*>(ems().add_controller(ems().device_manager->get_device_by_id(thing_id), cls));
  if (controller == nullptr) throw std::logic_error("House: no controller for " + thing_id);
  units_.push_back(controller);
  return *controller;
}

template <typename C, std::derived_from<BaseDevice> D, typename... Args>
C& House::add(D& device, Args&&... args) {
  for (auto it = own_.begin(); it != own_.end(); ++it) {
    if (&(*it)->device() != &device) continue;
    std::erase(units_, it->get());
    own_.erase(it);
    break;
  }
  auto& controller = *own_.emplace_back(std::make_unique<C>(device, ems(), std::forward<Args>(args)...));
  units_.push_back(&controller);
  return static_cast<C&>(controller);
}

template <typename C>
C* House::find_unit() {
  C* found = nullptr;
  for (BaseController* controller : units_) {
    auto* candidate = dynamic_cast<C*>(controller);
    if (candidate == nullptr) continue;
    if (found != nullptr) throw std::logic_error("House: more than one controller of that kind");
    found = candidate;
  }
  return found;
}

template <typename C>
C& House::unit() {
  C* found = find_unit<C>();
  if (found == nullptr) throw std::logic_error("House: no controller of that kind");
  return *found;
}

// ---- presets ----

// The heat-pump, heating-rod and switch controllers' house: the heating,
// heating-rod, switch and dynamic-pricing use cases enabled; built at once
// after `before_build` (configuration replies, the clock).
Preset heating_house(std::vector<Thing> things, std::function<void(House&)> before_build = {});

// Names what the configuration names when the house has it: "ntp" as root
// meter, "epex" as the day-ahead price source the EMS finds by itself,
// "price" as price thing and "cp" as charge point.
void name_usual_things(House& house);

// The battery controller's house: grid meter "ntp" (importing 500 W), battery
// "bat" (50 % of 10 kWh, force power and charge-power limit ±5000 W), price
// thing "price", day-ahead price source "epex" and charge point "cp", named as
// usual. `config`: members of the battery configuration besides
// "batteryThingId". Built by battery_build.
Preset battery_house(std::vector<std::string> interfaces,
                     nlohmann::ordered_json config = nlohmann::ordered_json::object(),
                     std::vector<Thing> more_things = {});
// The battery thing with these interfaces besides its kind's mark.
Thing battery_thing(std::vector<std::string> interfaces);
// Builds the house with the use cases and adds the battery controller.
BatteryController& battery_build(House& house, const std::vector<std::string>& use_cases);

// A charge point with its car, for driving the charge-point controller: the
// charger ("cp") starts plugged in, off, at 6 A of 6..16 A and 3 of 1..3
// phases, metering 100 kWh, with the "phaseswitching" interface unless told
// otherwise; the car ("car") holds 40 % of 50 kWh and charges from 6 A. The
// local time zone is Berlin's. Built at once with the controller, which
// charge_point_controller builds again.
struct ChargePointOptions {
  bool phaseswitching = true;
  // A dynamic-pricing thing "price" configured as the house's tariff.
  bool price_device = false;
  // States of the charger in place of the defaults, set before the first poll.
  std::vector<ThingState> cp_states = {};
};
Preset charge_point_house(ChargingConfiguration config = {}, ChargePointOptions options = {});
// Builds the controller (again) with `config`, the car assigned and a schedule
// asking for `req_energy` kWh.
CPController& charge_point_controller(House& house, const ChargingConfiguration& config, double req_energy = 1);
// A new schedule asking for `req_energy` kWh whose "max_curr" default is 32 A,
// handed to the controller with set_schedule.
void install_cp_schedule(House& house, double req_energy);
// The charge-point controller's session; AssertionFailure when it holds none.
ChargingSession& cp_session(House& house);

// The per-cycle duties' house: grid meter "ntp", grid support "grid", battery
// "bat", SG-Ready heat pump "hp", charge point "cp" (3 phases, 6-16 A) and its
// car "car" (30 % of 60 kWh), with the charging, heating and battery use
// cases. The charging configuration asks for PV-optimised charging (mode
// 1000) to 80 %. The optimizer answers 16 A for the period's first slot and
// 10 A after it (fx.parts.on_event; a test that sets its own hook sets the
// answer itself). Built by charging_start.
Preset charging_house();
struct ChargingStart {
  // Whether a charge-point controller is added; its mode then.
  bool cp_controller = true;
  EvChargingMode cp_mode = EvChargingMode::PV_OPTIMIZED;
  EmsSettings settings = EmsFixture::default_settings();
};
// Builds the EMS unpolled, adds the battery's, the heat pump's and the charge
// point's controllers (in that order); charging_start then runs the first cycle.
EMS& charging_build(House& house, const ChargingStart& start = {});
EMS& charging_start(House& house, const ChargingStart& start = {});
// The charge point's fake controller; null without one.
FakeCPController* cp_fake(House& house);

// The PV-surplus manager's house: built at once, its main loop never runs,
// poll() reads no configuration, step() runs the manager (not the controllers) and
// the PV-surplus signals' memory is cleared,
// so a manager starts from its own defaults until the test sends lists or
// settings. `battery_config`: the one
// battery configuration record nymea holds.
Preset manager_house(std::vector<Thing> things, std::optional<nlohmann::ordered_json> battery_config = std::nullopt);
// What the configuration handler would send: the default and current
// PV-surplus lists; the same ids as both, none locked; the settings.
void send_priolists(House& house, const Priolist& default_list, const Priolist& custom_list);
void send_priolists(House& house, const std::vector<std::string>& thing_ids);
void send_pv_surplus_settings(House& house, const DevConfigPvSurplus& config);
void send_battery_settings(House& house, const BatteryConfiguration& config);

// The manager's logger and one of its lines as LogCapture shows it:
// prio_log_line("ERROR ESOLVANE0095", "PrioPowerFlowManager: NTP is ...").
inline constexpr const char* kPrioLogger = "solvane.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager";
std::string prio_log_line(const std::string& level_and_code, const std::string& message);
// The thing ids of a priority list, in order; "(null)" for a null entry.
std::vector<std::string> prio_ids(const Priolist& list);
// A battery of 3 kW each way at that state of charge (%) and power (W).
Thing prio_battery(const std::string& thing_id, int level, double power = 0.0);
// An entry of a priority list: prio_entry("a"), prio_entry("b", true) for a
// locked one.
std::shared_ptr<PriolistEntry> prio_entry(const std::string& thing_id, bool locked = false);

}  // namespace solvane::testing
