#pragma once
// Fakes of the parts the EMS builds through its Subsystems table: grid-limit
// tiers, PV-surplus distributor, optimizer client, controllers, the
// charge-point controller and its session. Each records what was called on it
// in one shared event list, so a test can read the order across parts:
//
//   FakeParts parts;
//   EMS ems(settings, factory, clock, fake_subsystems(parts));
//   ... ems.run() ...
//   EXPECT_THAT(parts.events, ElementsAre("limit_tier.update_limits", "prio.update", ...));
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/charging/charging_session_base.hpp"
#include "solvane/controllers/base_controller.hpp"
#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/optimizer/quorex_base.hpp"
#include "solvane/power_flow_manager/limit_tier_base.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager_base.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/subsystems.hpp"

namespace solvane::testing {

// What the fakes share: the event list and the hooks tests set.
struct FakeParts;

class FakeLimitTier final : public LimitTierBase {
 public:
  explicit FakeLimitTier(FakeParts& parts) : parts_(parts) {}
  void update_limits() override;

 private:
  FakeParts& parts_;
};

// Connects, as the real distributor does, to pv_surplus_priolist_changed;
// cleanup() disconnects.
class FakePrioPowerFlowManager final : public PrioPowerFlowManagerBase {
 public:
  explicit FakePrioPowerFlowManager(FakeParts& parts);
  void update() override;
  void cleanup() override;
  bool steers(const BaseDevice& device) const override;
  void on_priolist(const SignalArgs& args);

 private:
  FakeParts& parts_;
  std::shared_ptr<void> life_ = make_life_token();
};

class FakeQuorex final : public QuorexBase {
 public:
  FakeQuorex(FakeParts& parts, QuorexSettings settings_) : settings(std::move(settings_)), parts_(parts) {}
  void set_tarvell_config(TarvellEnergyConfigHandler&) override;
  void set_forecast_start(const DateTime& start) override;
  void set_heating_conf(const std::optional<HeatingConfiguration>& configuration) override;
  void set_charging_conf(const ChargingConfiguration& configuration) override;
  void set_photovoltaic_confs(const nlohmann::ordered_json& configurations) override;
  void update_all() override;
  ScheduledValues gen_cp_schedule() override;
  // Without `forks` the run stays on the loop thread.
  std::unique_ptr<QuorexBase> fork_for_run(const QuorexRunInputs&) const override {
    return forks ? forks() : nullptr;
  }

  std::function<std::unique_ptr<QuorexBase>()> forks;
  QuorexSettings settings;
  std::optional<HeatingConfiguration> heating_conf;
  std::optional<ChargingConfiguration> charging_conf;
  nlohmann::ordered_json photovoltaic_confs;
  ScheduledValues cp_schedule;

 private:
  FakeParts& parts_;
};

// A controller of any device kind whose powers the test sets.
class FakeController : public BaseController {
 public:
  FakeController(BaseDevice& device, ControllerContext& context, FakeParts& parts)
      : BaseController(device, context), parts_(parts) {}
  void update() override;
  void cleanup() override;
  // Reads its own device and those FakeParts::reads names for its thing;
  // FakeParts::limit_states are its states that carry a grid limit.
  ControllerReach reach() const override;
  void apply_grid_limit() override;
  void let_go() override;
  double max_power() const override { return max_power_w; }
  double min_power() const override { return min_power_w; }
  double current_power() const override { return current_power_w; }

  double max_power_w = 3000;
  double min_power_w = 0;
  double current_power_w = 0;

 private:
  FakeParts& parts_;
};

class FakeChargingSession final : public ChargingSessionBase {
 public:
  ChargingState state() const override { return state_; }
  std::optional<DateTime> started() const override { return started_; }
  std::optional<DateTime> finished() const override { return finished_; }
  void report() override { ++reports; }
  nlohmann::ordered_json sync_dict() const override { return record; }

  ChargingState state_ = ChargingState::RUNNING;
  std::optional<DateTime> started_;
  std::optional<DateTime> finished_;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  int reports = 0;
};

class FakeCPController final : public CPControllerBase {
 public:
  FakeCPController(ChargePoint& device, ControllerContext& context, ChargingConfiguration config, FakeParts& parts)
      : CPControllerBase(device, context, std::move(config)), parts_(parts) {}
  EvChargingMode get_opti_mode() const override { return mode; }
  void evaluate_opti_mode() override;
  void update() override;
  ControllerReach reach() const override { return {{&device()}, {}}; }
  void apply_grid_limit() override;
  void cleanup() override;
  void let_go() override;
  void disable() override;
  void set_schedule(std::shared_ptr<Schedule> schedule) override;

  EvChargingMode mode = EvChargingMode::NO_OPTIMIZATION;

 private:
  FakeParts& parts_;
};

struct FakeParts {
  // "<part>.<operation>", with the controller's thing id for controllers:
  // "controller hp1.update".
  std::vector<std::string> events;
  // Called with each event as it is recorded; may throw to fail that call.
  std::function<void(const std::string& event)> on_event;

  // The parts built, in order (owned by the EMS).
  FakeLimitTier* limit_tier = nullptr;
  FakePrioPowerFlowManager* prio = nullptr;
  FakeQuorex* quorex = nullptr;
  std::vector<BaseController*> controllers;
  // What the limit tiers were built with.
  std::vector<std::string> limit_tier_pvs;
  // The thing ids whose PV-surplus target the distributor moves.
  std::vector<std::string> prio_steers;
  // Per controller's thing id, the other things whose figures it reads.
  std::map<std::string, std::vector<std::string>> reads;
  // Per controller's thing id, its states that carry a grid operator's limit.
  std::map<std::string, std::vector<std::string>> limit_states;

  void record(std::string event);
};

// A table whose every entry builds a fake: controllers of any kind are
// FakeControllers, the charge point's a FakeCPController.
Subsystems fake_subsystems(FakeParts& parts);

}  // namespace solvane::testing
