#pragma once
// A house of devices on a fake nymea for testing control code cycle by cycle:
// set states, let time pass, run one cycle, read what was sent.
//
//   CycleFixture fx({
//       {DeviceKind::EnergyMeter, "ntp", {{"currentPower", -2500.0}}},
//       {DeviceKind::Battery, "bat1", {{"currentPower", 0.0}, {"forcePower", 0.0, -5000.0, 5000.0}}},
//   });
//   MyController unit(fx.device<Battery>("bat1"), fx.clock());
//   fx.on_cycle([&] { unit.update(); });
//
//   fx.set("ntp", "currentPower", -3000.0);
//   fx.advance(10);
//   fx.step();
//   EXPECT_THAT(fx.actions(), ElementsAre(Action{"bat1", "forcePower", 3000.0}));
//
// Every thing gets a thing class of its own whose state types are all the
// states its kind declares (type id of "x": "x-id"), and whose interfaces are
// the kind's usual mark plus the thing's extra ones. A required state the
// table leaves out starts at 0, 0.0, false, "" or {} (a bounded one within
// 0..100); an optional one is absent until set. Actions change the states as
// nymea does, so the next step's poll sees them.
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvane/devices/device_kinds.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "support/device_states.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"

namespace solvane::testing {

// One state of a thing: {"currentPower", 500.0}, or with its bounds
// {"batteryLevel", 55, 0, 100}.
struct ThingState {
  ThingState(std::string name, StateJson value);
  ThingState(std::string name, StateJson value, StateJson min_value, StateJson max_value);

  std::string name;
  StateJson value;
  StateJson min_value;  // null when unbounded
  StateJson max_value;
};

// One thing of the house and the device registered for it.
struct Thing {
  DeviceKind kind;
  std::string id;
  std::vector<ThingState> states = {};
  // Beyond the kind's mark: "limitgridexport", "smartgridheatpump", ...
  std::vector<std::string> interfaces = {};
};

// The state values nymea reports for the thing, defaults included: for a
// device the fixture does not register, handed over with poll().
StateJson thing_values(const Thing& thing);

// Adds the thing to the fake nymea as the fixture does: a thing class of its
// own with every state of its kind, and its values.
void add_thing(FakeNymeaClient& nymea, const Thing& thing);

// One record written to the energy plugin: its name ("batteryConfiguration",
// "chargingSessionConfiguration", "emsConfiguration", "solvaneState") and
// content. Contents compare as same_json does.
struct RecordWrite {
  std::string record;
  StateJson value;

  friend bool operator==(const RecordWrite& a, const RecordWrite& b) {
    return a.record == b.record && same_json(a.value, b.value);
  }
  friend void PrintTo(const RecordWrite& write, std::ostream* out) {
    *out << "RecordWrite{" << write.record << ", " << write.value.dump() << "}";
  }
};

class CycleFixture {
 public:
  // Adds the things to nymea and registers one device for each; nothing is
  // polled before the first step.
  explicit CycleFixture(const std::vector<Thing>& things);
  virtual ~CycleFixture();
  CycleFixture(const CycleFixture&) = delete;
  CycleFixture& operator=(const CycleFixture&) = delete;

  // What a cycle runs after the poll: the unit under test.
  void on_cycle(std::function<void()> unit) { unit_ = std::move(unit); }

  // ---- input ----
  void set(const std::string& thing_id, const std::string& state, StateJson value);
  void set(const std::string& thing_id, const std::string& state, StateJson value, StateJson min_value,
           StateJson max_value);
  // The thing no longer reports the state.
  void remove(const std::string& thing_id, const std::string& state);
  // Wall and monotonic time move on together.
  void advance(double seconds) { clock_.advance(seconds); }

  // One cycle: the registry polls every device (which announces its changed
  // states), then the unit runs. Errors of either propagate; a reading no
  // record can be built from raises BrokenReadingError before the unit runs,
  // as the main loop takes no decision in such a cycle.
  void step();

  // ---- output: what was sent since the step before the last one ended,
  // that is the last step's and whatever was sent after it ----
  std::vector<Action> actions() const;
  std::vector<RecordWrite> writes() const;

  // ---- the parts ----
  FakeNymeaClient& nymea() { return nymea_; }
  FakeClock& clock() { return clock_; }
  DeviceManager& registry() { return *registry_; }
  // The device of a thing, as its kind; std::logic_error for a wrong id or kind.
  template <typename D>
  D& device(const std::string& thing_id) {
    auto* found = dynamic_cast<D*>(registry_->get_device_by_id(thing_id).get());
    if (found == nullptr) throw std::logic_error("CycleFixture: no device of that kind for " + thing_id);
    return *found;
  }

 protected:
  // Runs the unit under test; a fixture class may override it instead of
  // calling on_cycle.
  virtual void run_unit();

 private:
  std::span<const NymeaCall> since_last_step() const;

  FakeNymeaClient nymea_;
  FakeClock clock_;
  std::unique_ptr<DeviceManager> registry_;
  std::function<void()> unit_;
  std::size_t from_ = 0;  // first call of the output
  std::size_t last_step_end_ = 0;
};

}  // namespace solvane::testing
