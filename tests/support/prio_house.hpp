#pragma once
// The PV-surplus manager over a house on a fake nymea, with controllers that
// record the hooks the manager calls:
//
//   PrioHouse house({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -800.0}}},
//                    {DeviceKind::HeatPump, "hp"}, {DeviceKind::HeatingRod, "rod"}});
//   auto& hp = house.fake("hp");          // answers as the test sets it
//   hp.shiftable_answers = {2000.0};
//   house.lists({"hp", "rod"});           // default and current PV-surplus list
//   house.step();                         // poll, then manager().update()
//   EXPECT_THAT(house.calls, ElementsAre("hp shiftable(...)", ...));
//
// The EMS under it is built and its things registered, but its main loop never
// runs: only the test drives the manager. The PV-surplus signals' memory is
// cleared first, so a manager starts from its own defaults until the test
// sends lists or settings.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/foundation/configurations.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "support/ems_fixture.hpp"

namespace solvane {
class BatteryController;
}

namespace solvane::testing {

// A controller of any consumer kind that answers the manager's hooks as set
// and records the calls that change something, as
// "<thing id> <hook>(<arguments>)": shiftable(mean, now), switch_off(),
// accumulate(step, steal), fault().
class RecordingController final : public BaseController {
 public:
  RecordingController(BaseDevice& device, EMS& ems, std::vector<std::string>& calls)
      : BaseController(device, ems), calls_(calls) {}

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

 private:
  std::vector<std::string>& calls_;
};

class PrioHouse {
 public:
  // `battery_config`: the one battery configuration record nymea holds.
  explicit PrioHouse(std::vector<Thing> things, std::optional<nlohmann::ordered_json> battery_config = std::nullopt);
  ~PrioHouse();

  // A recording controller for the thing.
  RecordingController& fake(const std::string& thing_id);
  // A controller of the EMS's kind for the thing (the battery's, ...).
  BaseController& add(const std::string& thing_id, const ControllerClass& controller_class);
  // The real battery controller for the thing.
  BatteryController& battery(const std::string& thing_id);

  // Built on first use, so lists and settings sent before reach it by replay.
  PrioPowerFlowManager& manager();

  // ---- what the configuration handler would send
  void lists(const Priolist& default_list, const Priolist& custom_list);
  // The same ids as default and current list, none locked.
  void lists(const std::vector<std::string>& thing_ids);
  void settings(const DevConfigPvSurplus& config);
  void battery_settings(const BatteryConfiguration& config);

  // ---- input
  void set(const std::string& thing_id, const std::string& state, StateJson value);
  void advance(double seconds) { fx.clock.advance(seconds); }
  // Polls every device, then runs one update of the manager.
  void step();
  // Polls every device without running the manager.
  void poll();

  // The recorded hook calls of every RecordingController, in order.
  std::vector<std::string> calls;
  EmsFixture fx;

 private:
  std::unique_ptr<PrioPowerFlowManager> manager_;
};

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
