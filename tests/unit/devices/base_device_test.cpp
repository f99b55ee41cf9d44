#include "solvane/devices/base_device.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "device_fixture.hpp"
#include "support/fake_clock.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every announcement of the given states.
struct Announcements {
  explicit Announcements(std::initializer_list<std::string_view> states) {
    for (auto state : states) recorder.connect(signal(std::string(state) + "_changed"));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& call : recorder.calls) out.push_back(call.signal);
    return out;
  }
  RecordingReceiver recorder;
};

StateJson switch_values(double power_w = 50.0) {
  return StateJson::array({sv("power", true), sv("currentPower", power_w), sv("totalEnergyConsumed", 12.5)});
}

TEST(BaseDevice, FirstUpdateAnnouncesEveryDeliveredDeclaredStateInNymeasOrder) {
  Switch device("sw-1");
  Announcements heard({"power", "currentPower", "totalEnergyConsumed", "voltage"});
  LogCapture logs;

  StateJson values = StateJson::array(
      {sv("currentPower", 50), sv("voltage", 230.0), sv("power", false), sv("totalEnergyConsumed", 3.0)});
  poll(device, values);

  EXPECT_EQ(device.states().currentPower.value, 50.0);
  EXPECT_FALSE(device.states().power.value);
  EXPECT_EQ(device.states().power.stateTypeId, "power-id");
  EXPECT_THAT(heard.names(), ElementsAre("currentPower_changed", "power_changed", "totalEnergyConsumed_changed"));
  const auto& calls = heard.recorder.calls;
  EXPECT_EQ(std::any_cast<BaseDevice*>(calls[0].sender), &device);
  EXPECT_EQ(std::any_cast<double>(calls[0].data), 50.0);  // converted to the state's kind
  EXPECT_EQ(std::any_cast<bool>(calls[1].data), false);
  // The undeclared state makes no signal for the device either.
  EXPECT_THROW(device.get_signal("voltage_changed"), LookupError);
  EXPECT_THAT(logs.lines(), ::testing::Contains("INFO - solvane.devices.base_device.Switch Constructing states for \"Switch\""));
  EXPECT_THAT(logs.lines(), ::testing::Contains(HasSubstr("changed. Sending signal currentPower_changed.")));
}

TEST(BaseDevice, UpdatesAnnounceOnlyValuesThatChanged) {
  Switch device("sw-1");
  poll(device, switch_values(50.0));
  auto first = device.base_states_ptr();
  Announcements heard({"power", "currentPower", "totalEnergyConsumed"});

  poll(device, switch_values(50.0));
  EXPECT_NE(device.base_states_ptr(), first) << "every update builds a new record";
  EXPECT_EQ(first->holds("power"), true) << "an old record keeps its values";

  poll(device, with(switch_values(), sv("currentPower", 50)));  // 50.0 then 50: the same value
  EXPECT_TRUE(heard.recorder.calls.empty());

  poll(device, with(switch_values(), sv("currentPower", 75.5)));
  ASSERT_THAT(heard.names(), ElementsAre("currentPower_changed"));
  EXPECT_EQ(std::any_cast<double>(heard.recorder.calls[0].data), 75.5);
}

TEST(BaseDevice, OptionalStateAnnouncedWhenItAppearsAndDroppedSilentlyWhenItGoes) {
  EnergyMeter meter("meter-1");
  poll(meter, meter_values());
  EXPECT_FALSE(meter.states().connected.has_value());
  EXPECT_FALSE(meter.states().currentPhaseB.has_value());
  Announcements heard({"connected", "currentPower"});

  poll(meter, with(meter_values(), sv("connected", true)));
  ASSERT_THAT(heard.names(), ElementsAre("connected_changed"));
  EXPECT_EQ(std::any_cast<bool>(heard.recorder.calls[0].data), true);

  poll(meter, meter_values());
  EXPECT_EQ(heard.recorder.count(), 1u);
  EXPECT_FALSE(meter.states().connected.has_value());
  EXPECT_TRUE(meter.states().has_state("connected"));
  EXPECT_FALSE(meter.states().holds("connected"));

  // Listed but read null, an optional state holds no value in a whole
  // record, and can still be written.
  poll(meter, with(meter_values(), sv("connected", nullptr)));
  EXPECT_FALSE(meter.reading_broken());
  EXPECT_EQ(heard.recorder.count(), 1u);
  EXPECT_FALSE(meter.states().holds("connected"));
  EXPECT_FALSE(meter.last_read("connected"));
  ASSERT_NE(meter.writable("connected"), nullptr);
  EXPECT_EQ(meter.writable("connected")->stateTypeId, "connected-id");
  poll(meter, with(meter_values(), sv("connected", true)));
  EXPECT_EQ(heard.recorder.count(), 2u);
  // A required state read null is a broken reading.
  EXPECT_THROW(poll(meter, with(meter_values(), sv("currentPower", nullptr))), BrokenReadingError);
}

TEST(BaseDevice, FaultyPollKeepsThePreviousRecordAndAnnouncesNothing) {
  struct Case {
    const char* what;
    StateJson types;
    StateJson values;
    const char* error_text;
  };
  const StateJson good = switch_values();
  StateJson unknown = with(good, sv("currentPower", 1.0));
  unknown[1]["stateTypeId"] = "nobody-id";
  StateJson no_type_id = good;
  no_type_id[0].erase("stateTypeId");
  StateJson nameless = types_for(good);
  nameless[2].erase("name");
  const std::vector<Case> cases = {
      {"unknown state type id", types_for(good), unknown, "'nobody-id'"},
      {"value without stateTypeId", types_for(good), no_type_id, "stateTypeId"},
      {"state type without name", nameless, good, "name"},
      {"values not a list", types_for(good), StateJson::object(), "list"},
      {"required state missing", types_for(good), without(good, "power"), "power: required state not delivered"},
      {"wrong kind of value", types_for(good), with(good, sv("power", "on")), "power"},
      {"null value", types_for(good), with(good, sv("currentPower", nullptr)), "currentPower"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Switch device("sw-1");
    poll(device, with(good, sv("currentPower", 10.0)));
    auto before = device.base_states_ptr();
    Announcements heard({"power", "currentPower", "totalEnergyConsumed"});
    try {
      device.set_states(c.types, c.values);
      ADD_FAILURE() << "no error";
    } catch (const SolvaneError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.error_text));
    }
    EXPECT_EQ(device.base_states_ptr(), before);
    EXPECT_TRUE(heard.recorder.calls.empty());
  }
}

TEST(BaseDevice, KindsOfErrorsTellMissingTypesFromBadValues) {
  Switch device("sw-1");
  StateJson unknown = switch_values();
  unknown[0]["stateTypeId"] = "nobody-id";
  EXPECT_THROW(device.set_states(types_for(switch_values()), unknown), LookupError);
  EXPECT_THROW(poll(device, with(switch_values(), sv("power", 1))), ValueError);
  // A reading no record can be built from is a broken reading, the loop's to judge.
  EXPECT_THROW(poll(device, with(switch_values(), sv("power", 1))), BrokenReadingError);
  EXPECT_THROW(poll(device, without(switch_values(), "power")), BrokenReadingError);
}

// A first reading that is broken leaves no record: nothing of it can be read
// as a value but what came whole, and what it listed can be written by its
// type id and bounds. Nothing is announced until a whole reading, which
// announces every state.
TEST(BaseDevice, ABrokenFirstReadingLeavesNoRecordButWhatItListedCanBeWritten) {
  Switch device("sw-1");
  EXPECT_FALSE(device.reading_came());
  EXPECT_THROW(poll(device, with(switch_values(25.0), sv("power", nullptr))), BrokenReadingError);
  EXPECT_FALSE(device.is_initialized());
  EXPECT_TRUE(device.reading_came());
  EXPECT_THROW(device.states(), AssertionFailure);
  EXPECT_FALSE(device.figures_usable());
  ASSERT_NE(device.writable("power"), nullptr);
  EXPECT_EQ(device.writable("power")->stateTypeId, "power-id");
  EXPECT_FALSE(device.last_read("power"));
  EXPECT_EQ(device.last_read_as<double>("currentPower"), 25.0);
  // A later broken reading that leaves a state out keeps what was listed.
  EXPECT_THROW(poll(device, without(switch_values(), "totalEnergyConsumed")), BrokenReadingError);
  EXPECT_FALSE(device.is_initialized());
  EXPECT_NE(device.writable("totalEnergyConsumed"), nullptr);

  Announcements heard({"power", "currentPower", "totalEnergyConsumed"});
  poll(device, switch_values(25.0));
  EXPECT_TRUE(device.is_initialized());
  EXPECT_TRUE(device.figures_usable());
  EXPECT_EQ(heard.recorder.count(), 3u);
}

// Bounds come from the reading as far as they are numbers, whatever the value.
TEST(BaseDevice, WritableHoldsTheBoundsOfABrokenState) {
  HeatingRod rod("rod-1");
  const StateJson values = StateJson::array({
      sv("totalEnergyConsumed", 1.0),
      sv("currentPower", nullptr),
      sv("activateControlConsumer", false),
      sv("powerSetpointConsumer", "x", 0, 3000),
  });
  EXPECT_THROW(poll(rod, values), BrokenReadingError);
  const StateTarget* setpoint = rod.writable("powerSetpointConsumer");
  ASSERT_NE(setpoint, nullptr);
  EXPECT_EQ(setpoint->minValue, 0.0);
  EXPECT_EQ(setpoint->maxValue, 3000.0);
  EXPECT_FALSE(rod.writable("activateControlConsumer")->maxValue) << "a kind without bounds has none";
}

TEST(BaseDevice, LaterDuplicateValueWinsAndKeepsTheEarlierPlace) {
  Switch device("sw-1");
  Announcements heard({"power", "currentPower", "totalEnergyConsumed"});
  StateJson values = switch_values(10.0);
  values.push_back(sv("power", false));
  poll(device, values);
  EXPECT_FALSE(device.states().power.value);
  EXPECT_THAT(heard.names(), ElementsAre("power_changed", "currentPower_changed", "totalEnergyConsumed_changed"));
}

TEST(BaseDevice, ReceiversSeeTheNewRecordAndTheirErrorsStopTheAnnouncements) {
  Switch device("sw-1");
  poll(device, switch_values(10.0));
  Announcements heard({"power", "currentPower", "totalEnergyConsumed"});
  double seen = 0;
  heard.recorder.action = [&](const SignalArgs& args) {
    seen = device.states().currentPower.value;
    if (args.signal_name() == "power_changed") throw std::runtime_error("receiver failed");
  };

  StateJson values = StateJson::array({sv("currentPower", 20.0), sv("power", false), sv("totalEnergyConsumed", 13.0)});
  EXPECT_THROW(poll(device, values), std::runtime_error);
  EXPECT_EQ(seen, 20.0);
  EXPECT_THAT(heard.names(), ElementsAre("currentPower_changed", "power_changed"));
  EXPECT_EQ(device.states().totalEnergyConsumed.value, 13.0) << "the new record is current";

  heard.recorder.action = nullptr;
  poll(device, values);
  EXPECT_EQ(heard.recorder.count(), 2u) << "the skipped announcement is not made up later";
}

TEST(BaseDevice, AcceptsTheRegistrysPlainJsonToo) {
  Switch device("sw-1");
  const nlohmann::json values(switch_values());
  device.set_states(nlohmann::json(types_for(switch_values())), values);
  EXPECT_TRUE(device.states().power.value);
}

TEST(BaseDevice, SignalsAreProcessWideAndFoundOnlyOnceLookedUp) {
  Switch a("sw-a");
  EnergyMeter b("meter-b");
  try {
    a.get_signal("currentSlot_changed");
    ADD_FAILURE() << "found a signal the device never announced";
  } catch (const LookupError& error) {
    EXPECT_STREQ(error.what(), "Signal currentSlot_changed not found.");
  }
  Signal& created = b.get_signal("currentSlot_changed", true);
  EXPECT_THROW(a.get_signal("currentSlot_changed"), LookupError) << "another device's lookup does not count";
  EXPECT_EQ(&a.get_signal("currentSlot_changed", true), &created);
  EXPECT_EQ(&created, &signal("currentSlot_changed"));
  EXPECT_EQ(&a.get_signal("currentSlot_changed"), &created);
}

TEST(BaseDevice, IdentityIsKindAndThingId) {
  EnergyMeter a("id-1");
  EnergyMeter b("id-1");
  EnergyMeter c("id-2");
  GridSupport other_kind("id-1");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(std::hash<BaseDevice>{}(a), std::hash<BaseDevice>{}(b));
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == other_kind);
}

TEST(BaseDevice, FreshDeviceState) {
  Switch device("sw-1");
  EXPECT_EQ(device.log.name(), "solvane.devices.base_device.Switch");
  EXPECT_EQ(device.class_name(), "Switch");
  EXPECT_FALSE(device.is_initialized());
  EXPECT_FALSE(device.initialized);
  EXPECT_TRUE(device.interfaces.empty());
  EXPECT_EQ(device.device_manager(), nullptr);
  EXPECT_EQ(device.controller, nullptr);
  EXPECT_FALSE(device.current_power().has_value());
  EXPECT_FALSE(device.max_power().has_value());
  device.interfaces = {"smartmeterconsumer"};
  EXPECT_TRUE(device.has_interface("smartmeterconsumer"));
  EXPECT_FALSE(device.has_interface("smartmeter"));
}

TEST(BaseDevice, RecordReprNamesEveryDeclaredState) {
  EnergyMeter meter("meter-1");
  poll(meter, meter_values());
  const std::string text = meter.states().repr();
  EXPECT_THAT(text, ::testing::StartsWith("EnergyMeterStates(connected=None, totalEnergyConsumed=FloatStateVal(value=100.0"));
  EXPECT_THAT(text, HasSubstr("voltagePhaseC=None)"));
}

// Whether `setter` of device D compiles with an argument of type V.
#define SOLVANE_SETTER_TAKES(D, setter, V) \
  std::is_invocable_v<decltype([](D& d, auto v) -> decltype(d.setter(v)) {}), D&, V>

// The setters of integer states: a floating-point value would be cut on its
// way to nymea, a boolean would pass as 0 or 1.
#define SOLVANE_WHOLE_NUMBERS_ONLY(D, setter)                                                          \
  static_assert(SOLVANE_SETTER_TAKES(D, setter, int) && SOLVANE_SETTER_TAKES(D, setter, StateInt) &&  \
                    SOLVANE_SETTER_TAKES(D, setter, unsigned));                                        \
  static_assert(!SOLVANE_SETTER_TAKES(D, setter, double) && !SOLVANE_SETTER_TAKES(D, setter, float) && \
                !SOLVANE_SETTER_TAKES(D, setter, bool))

SOLVANE_WHOLE_NUMBERS_ONLY(ChargePoint, set_max_curr);
SOLVANE_WHOLE_NUMBERS_ONLY(ChargePoint, set_desired_phase_count);
SOLVANE_WHOLE_NUMBERS_ONLY(Car, set_battery_level);
SOLVANE_WHOLE_NUMBERS_ONLY(Battery, set_max_soc);
SOLVANE_WHOLE_NUMBERS_ONLY(HeatingRod, set_heating_power);
// Floating-point states take both.
static_assert(SOLVANE_SETTER_TAKES(Battery, set_force_power, int) &&
              SOLVANE_SETTER_TAKES(Battery, set_force_power, double));
static_assert(!SOLVANE_SETTER_TAKES(Switch, set_power, int));
#undef SOLVANE_WHOLE_NUMBERS_ONLY
#undef SOLVANE_SETTER_TAKES

TEST(BaseDevice, AWholeNumberOutsideTheStateRangeIsRefused) {
  EXPECT_EQ(Integer(std::uint64_t{7}).value(), 7);
  EXPECT_THROW(Integer(std::uint64_t{1} << 63), ValueError);
}

TEST(BaseDevice, AWriteThatCannotBeSentNamesKindThingAndState) {
  FakeNymeaClient nymea;
  DeviceManager registry(nymea);
  auto registered_pv = std::make_shared<PV>("pv-1");
  registry.add_device(registered_pv);
  poll(*registered_pv, StateJson::array({sv("totalEnergyProduced", 1.0), sv("currentPower", -300.0),
                                         sv("exportLimit", 0.0), sv("activateLpp", false)}));
  ChargePoint charger("cp-2");
  poll(charger, StateJson::array({sv("power", false), sv("maxChargingCurrent", 16, 6, 32), sv("pluggedIn", true),
                                  sv("charging", false), sv("phaseCount", 3, 1, 3)}));
  HeatPump heat_pump("hp-1");
  poll(heat_pump, StateJson::array({sv("sgReadyMode", "Low")}));

  const struct {
    const char* what;
    std::function<void()> write;
    const char* message;
  } cases[] = {
      {"missing switch state", [&] { registered_pv->set_export_limit(100); },
       "PV 'pv-1' has no state enableExportLimit to write"},
      {"missing limit state", [&] { registered_pv->set_max_production_power(100); },
       "PV 'pv-1' has no state powerLimitProducer to write"},
      {"unregistered", [&] { charger.set_max_curr(10); },
       "ChargePoint 'cp-2' is not registered: cannot write maxChargingCurrent"},
      {"unregistered, optional state held", [&] { heat_pump.set_sg_ready_state("High"); },
       "HeatPump 'hp-1' is not registered: cannot write sgReadyMode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.write();
      ADD_FAILURE() << "sent";
    } catch (const AssertionFailure& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_TRUE(nymea.calls_named("execute_action").empty());
}

// What the daemon may compare a write with: the state as read where the
// reading holds it; while it reads broken, what nymea last took from the
// daemon, never the stale record of the last whole reading.
// An optional state read null holds no value in a whole record: what the
// daemon wrote to it stays what is known of it, so it is not written again
// every cycle, until a reading holds its value.
TEST(BaseDevice, AWriteToAnOptionalStateReadNullStaysKnownUntilItIsRead) {
  FakeNymeaClient nymea;
  nymea.set_apply_actions(false);
  DeviceManager registry(nymea);
  auto device = std::make_shared<PV>("pv-1");
  registry.add_device(device);
  const StateJson values =
      StateJson::array({sv("totalEnergyProduced", 1.0), sv("currentPower", -500.0), sv("enableExportLimit", nullptr)});
  poll(*device, values);
  device->set_enable_pv_limit(true);
  poll(*device, values);
  EXPECT_TRUE(device->known_at("enableExportLimit", true));
  poll(*device, with(values, sv("enableExportLimit", false)));
  EXPECT_EQ(device->known_as<bool>("enableExportLimit"), false) << "read: the reading, not the write";
}

// A write nymea took and no reading has shown yet is what the device holds:
// a stop right after it gives it back.
TEST(BaseDevice, AStateIsKnownFromAWriteNewerThanItsReadingElseFromTheReading) {
  FakeNymeaClient nymea;
  nymea.set_apply_actions(false);
  DeviceManager registry(nymea);
  auto device = std::make_shared<Switch>("sw-1");
  registry.add_device(device);
  Switch& sw = *device;
  poll(sw, switch_values());  // power on
  sw.set_power(false);
  EXPECT_TRUE(sw.known_at("power", false)) << "the write, newer than the reading";
  EXPECT_FALSE(sw.known_at("power", true));
  EXPECT_EQ(sw.known_as<bool>("power"), false);
  EXPECT_TRUE(sw.shows("power", true)) << "the reading itself";
  poll(sw, switch_values());  // the device kept it on
  EXPECT_TRUE(sw.known_at("power", true)) << "a reading after the write is newer";
  sw.set_power(false);

  EXPECT_THROW(sw.set_states(types_for(switch_values()), with(switch_values(), sv("power", nullptr))), SolvaneError);
  EXPECT_TRUE(sw.states().power.value) << "the stale record";
  EXPECT_TRUE(sw.known_at("power", false));
  EXPECT_FALSE(sw.known_at("power", true));
  EXPECT_EQ(sw.known_as<bool>("power"), false);
  EXPECT_EQ(sw.known_as<double>("currentPower"), 50.0) << "whole in the broken reading";

  // Refused: not known any more.
  nymea.refuse_actions("sw-1", "ThingErrorHardwareFailure");
  sw.set_power(true);
  EXPECT_FALSE(sw.known_at("power", true));
  EXPECT_FALSE(sw.known_at("power", false));
  EXPECT_EQ(sw.known_as<bool>("power"), std::nullopt);
  // A write made elsewhere (the house memory's release) and told.
  sw.wrote("power", true);
  EXPECT_TRUE(sw.known_at("power", true));
  // A reading after the write is newer: broken again, the state is not known.
  poll(sw, with(switch_values(), sv("power", false)));
  EXPECT_THROW(sw.set_states(types_for(switch_values()), with(switch_values(), sv("power", nullptr))), SolvaneError);
  EXPECT_EQ(sw.known_as<bool>("power"), std::nullopt);
  // So is a broken reading that holds the state whole: once the state breaks
  // again, the write before it does not count.
  sw.wrote("power", true);
  const StateJson power_off_meter_broken = with(with(switch_values(), sv("power", false)), sv("currentPower", nullptr));
  EXPECT_THROW(sw.set_states(types_for(switch_values()), power_off_meter_broken), SolvaneError);
  EXPECT_EQ(sw.known_as<bool>("power"), false);
  EXPECT_THROW(sw.set_states(types_for(switch_values()), with(switch_values(), sv("power", nullptr))), SolvaneError);
  EXPECT_EQ(sw.known_as<bool>("power"), std::nullopt);
}


// Devices of a registry whose refused writes are paced on a fake clock.
struct PacedDevices {
  template <typename D>
  std::shared_ptr<D> add(const std::string& thing_id, const StateJson& values) {
    auto device = std::make_shared<D>(thing_id);
    registry.add_device(device);
    poll(*device, values);
    return device;
  }

  FakeNymeaClient nymea;
  FakeClock clock;
  DeviceManager registry{nymea, &clock};
};

// A write nymea refused waits for its retry (1, 2, 4, 8, then every 10 s)
// while the same value is asked for again; another value goes out at once;
// and once a refused write lands on any thing, the others that waited go out
// when next asked for.
TEST(BaseDevice, ARefusedWriteWaitsForItsRetryUnlessItsValueChangesOrNymeaTakesWritesAgain) {
  PacedDevices paced;
  FakeNymeaClient& nymea = paced.nymea;
  FakeClock& clock = paced.clock;
  const auto first = paced.add<Switch>("sw-1", switch_values());
  const auto second = paced.add<Switch>("sw-2", switch_values());
  nymea.refuse_actions("", "ThingErrorHardwareFailure");
  const auto sent = [&nymea] {
    const auto calls = nymea.calls();
    nymea.clear_calls();
    return std::count_if(calls.begin(), calls.end(), [](const NymeaCall& c) { return c.method == "execute_action"; });
  };
  std::vector<double> tries;
  for (int cycle = 0; cycle < 60; ++cycle) {  // 30 s, a write a cycle
    first->set_power(false);
    if (sent() > 0) tries.push_back(cycle * 0.5);
    clock.advance(0.5);
  }
  EXPECT_THAT(tries, ElementsAre(0.0, 1.0, 3.0, 7.0, 15.0, 25.0));
  EXPECT_TRUE(first->write_refused("power"));
  poll(*first, with(switch_values(), sv("power", false)));  // switched off by hand
  first->set_power(true);
  EXPECT_EQ(sent(), 1) << "a new value";

  second->set_power(false);
  EXPECT_EQ(sent(), 1);
  clock.advance(1.0);
  nymea.refuse_actions("", std::nullopt);
  second->set_power(false);  // its retry
  EXPECT_EQ(sent(), 1);
  EXPECT_FALSE(second->write_refused("power"));
  clock.advance(0.5);
  first->set_power(true);  // its retry 10 s after its refusal
  EXPECT_EQ(sent(), 1) << "nymea took a refused write again";
  EXPECT_FALSE(first->write_refused("power"));
  EXPECT_TRUE(first->known_at("power", true));
}

// A refused write nobody asks for again some seconds after its retry was due
// is no longer wanted: its refusal ends with a line saying the daemon stopped
// writing it, and it is not sent again.
TEST(BaseDevice, ARefusedWriteNoLongerAskedForEndsWithItsOwnLine) {
  PacedDevices paced;
  FakeNymeaClient& nymea = paced.nymea;
  FakeClock& clock = paced.clock;
  const auto sw = paced.add<Switch>("sw-1", switch_values());
  LogCapture logs;
  nymea.refuse_actions("", "ThingErrorHardwareFailure");
  sw->set_power(false);
  ASSERT_TRUE(sw->write_refused("power"));
  clock.advance(5.5);  // its retry due after 1 s: 4.5 s unasked
  poll(*sw, switch_values());
  EXPECT_TRUE(sw->write_refused("power"));
  clock.advance(1.0);
  poll(*sw, switch_values());
  EXPECT_FALSE(sw->write_refused("power"));
  EXPECT_THAT(logs.lines(), ::testing::Contains(HasSubstr("Stopped writing power of")));
  nymea.clear_calls();
  clock.advance(20.0);
  poll(*sw, switch_values());
  EXPECT_THAT(nymea.calls(), ::testing::IsEmpty());
}

// ---------------------------------------------------------------- grid limits

// The kinds under a grid limit as nymea sends them: each drawing or
// producing, its limits switched on where it has them.
StateJson limited_charger_values() {
  return StateJson::array({sv("power", true), sv("maxChargingCurrent", 16, 6, 16), sv("pluggedIn", true),
                           sv("charging", true), sv("phaseCount", 3, 1, 3)});
}
StateJson limited_heat_pump_values() {
  return StateJson::array(
      {sv("sgReadyMode", "High"), sv("activateLpc", true), sv("powerLimitConsumer", 2000.0, 0.0, 9000.0)});
}
StateJson limited_rod_values() {
  return StateJson::array({sv("totalEnergyConsumed", 1.0), sv("currentPower", 2000.0),
                           sv("activateControlConsumer", true), sv("powerSetpointConsumer", 2000, 0, 3000)});
}
StateJson limited_battery_values() {
  return StateJson::array({sv("currentPower", 1000.0), sv("capacity", 10.0), sv("batteryCritical", false),
                           sv("batteryLevel", 50, 0, 100), sv("activateLpc", true),
                           sv("powerLimitConsumer", 3000.0, 0.0, 5000.0), sv("forcePower", 1000.0, -5000.0, 5000.0)});
}
StateJson limited_pv_values() {
  return StateJson::array({sv("totalEnergyProduced", 10.0), sv("currentPower", -3000.0), sv("exportLimit", 2000.0),
                           sv("enableExportLimit", true), sv("activateLpp", false),
                           sv("powerLimitProducer", 5000.0, 0.0, 10000.0)});
}

// A device of kind D whose grid limit `limit` is at `watts`.
template <typename D>
std::shared_ptr<BaseDevice> under_limit(std::optional<double> D::*limit, double watts) {
  auto device = std::make_shared<D>("thing-1");
  (*device).*limit = watts;
  return device;
}

// The device of that kind under a grid limit ("sw": a switch, under none),
// read with `values` (none: never read).
std::shared_ptr<BaseDevice> limited(const std::string& kind, const std::optional<StateJson>& values) {
  const std::shared_ptr<BaseDevice> device =
      kind == "cp"    ? under_limit(&ChargePoint::lpc_charging_power_limit, 4000.0)
      : kind == "hp"  ? under_limit(&HeatPump::lpc_heating_power_limit, 1000.0)
      : kind == "rod" ? under_limit(&HeatingRod::lpc_heating_power_limit, 1000.0)
      : kind == "bat" ? under_limit(&Battery::lpc_battery_power_limit, 1000.0)
      : kind == "pv"  ? under_limit(&PV::lpp_pv_limit, 2000.0)
                      : std::make_shared<Switch>("sw");
  if (values) poll(*device, *values);
  return device;
}

// A write a grid limit needs lowers what the device draws or produces for
// the limit, or holds it lowered (a limit's switch on), compared with what is
// known of the state; nothing known counts as no limit at all. A raise or a
// switch-on is none, nor is anything without a limit.
TEST(BaseDevice, AGridLimitNeedsTheWritesThatLowerADrawOrAProductionOnly) {
  const struct {
    const char* kind;
    std::optional<StateJson> values;
    const char* state;
    StateJson value;
    bool needed;
  } cases[] = {
      {"cp", limited_charger_values(), "power", false, true},
      {"cp", limited_charger_values(), "power", true, false},
      {"cp", limited_charger_values(), "maxChargingCurrent", 10, true},
      {"cp", limited_charger_values(), "maxChargingCurrent", 16, false},
      {"cp", with(limited_charger_values(), sv("maxChargingCurrent", 8, 6, 16)), "maxChargingCurrent", 10, false},
      {"cp", std::nullopt, "maxChargingCurrent", 16, true},
      {"hp", limited_heat_pump_values(), "sgReadyMode", "Low", true},
      {"hp", limited_heat_pump_values(), "sgReadyMode", "High", false},
      {"hp", with(limited_heat_pump_values(), sv("sgReadyMode", "Off")), "sgReadyMode", "Low", false},
      {"hp", std::nullopt, "sgReadyMode", "Standard", true},
      {"hp", limited_heat_pump_values(), "activateLpc", true, true},
      {"hp", limited_heat_pump_values(), "activateLpc", false, false},
      {"hp", limited_heat_pump_values(), "powerLimitConsumer", 1000.0, true},
      {"hp", limited_heat_pump_values(), "powerLimitConsumer", 3000.0, false},
      {"hp", with(limited_heat_pump_values(), sv("activateLpc", false)), "powerLimitConsumer", 3000.0, true},
      {"rod", limited_rod_values(), "activateControlConsumer", true, true},
      {"rod", limited_rod_values(), "activateControlConsumer", false, true},  // off a set-point above the limit
      {"rod", with(limited_rod_values(), sv("powerSetpointConsumer", 800, 0, 3000)), "activateControlConsumer", false,
       false},
      {"rod", limited_rod_values(), "powerSetpointConsumer", 1000, true},
      {"rod", limited_rod_values(), "powerSetpointConsumer", 2500, false},
      {"bat", limited_battery_values(), "activateLpc", true, true},
      {"bat", limited_battery_values(), "powerLimitConsumer", 2000.0, true},
      {"bat", limited_battery_values(), "powerLimitConsumer", 4000.0, false},
      {"bat", limited_battery_values(), "forcePower", -500.0, true},
      {"bat", limited_battery_values(), "forcePower", 2000.0, false},
      {"pv", limited_pv_values(), "enableExportLimit", true, true},
      {"pv", limited_pv_values(), "activateLpp", false, false},
      {"pv", limited_pv_values(), "exportLimit", 1000.0, true},
      {"pv", limited_pv_values(), "exportLimit", 3000.0, false},
      {"pv", limited_pv_values(), "powerLimitProducer", 8000.0, true},
      {"sw", switch_values(), "power", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.state << " " << c.value.dump()
                                      << (c.values ? "" : " (never read)"));
    EXPECT_EQ(limited(c.kind, c.values)->grid_limit_needs(c.state, c.value), c.needed);
  }
  // No limit, no need.
  ChargePoint free("cp");
  poll(free, limited_charger_values());
  EXPECT_FALSE(free.grid_limit_needs("power", false));
}

// Under a consumption limit, nymea refusing every write: the cut of one
// charger's current is tried in every cycle and counts as its limit refused;
// another's switch-on waits for its retry (1, 2, 4, 8, then every 10 s) and
// does not.
TEST(BaseDevice, UnderALimitARefusedCutIsTriedEveryCycleAndARefusedSwitchOnWaitsForItsRetry) {
  PacedDevices paced;
  FakeNymeaClient& nymea = paced.nymea;
  FakeClock& clock = paced.clock;
  const auto cut = paced.add<ChargePoint>("cp-cut", limited_charger_values());
  const auto on = paced.add<ChargePoint>("cp-on", with(limited_charger_values(), sv("power", false)));
  cut->lpc_charging_power_limit = on->lpc_charging_power_limit = 4000.0;
  nymea.refuse_actions("", "ThingErrorHardwareNotAvailable");
  std::map<std::string, std::vector<double>> tries;
  for (int cycle = 0; cycle < 60; ++cycle) {  // 30 s
    nymea.clear_calls();
    cut->set_max_curr(10);
    on->set_power(true);
    for (const Action& action : actions_among(nymea.calls())) tries[action.thing_id].push_back(cycle * 0.5);
    clock.advance(0.5);
  }
  EXPECT_EQ(tries["cp-cut"].size(), 60u);
  EXPECT_THAT(tries["cp-on"], ElementsAre(0.0, 1.0, 3.0, 7.0, 15.0, 25.0));
  EXPECT_TRUE(cut->limit_refused());
  EXPECT_FALSE(on->limit_refused());
}

// A refused write a limit needs whose refusal nymea answers after 2 s is
// tried again only once 2 s have passed since that answer: the loop waits
// for it at most half its time. Answered at once again, it goes in every
// cycle; taken, it is over.
TEST(BaseDevice, ASlowRefusalOfALimitsWriteIsTriedAgainOnlyOnceAsLongHasPassed) {
  PacedDevices paced;
  FakeNymeaClient& nymea = paced.nymea;
  FakeClock& clock = paced.clock;
  const auto cp = paced.add<ChargePoint>("cp", limited_charger_values());
  cp->lpc_charging_power_limit = 4000.0;
  nymea.refuse_actions("", "ThingErrorHardwareNotAvailable");
  double answer = 2.0;
  nymea.on_call([&](const NymeaCall& call) {
    if (call.method == "execute_action") clock.advance(answer);
  });
  const double start = clock.monotonic();
  std::vector<double> tries;  // s since the start
  double waited = 0;
  while (clock.monotonic() - start < 32) {
    const double before = clock.monotonic();
    nymea.clear_calls();
    cp->set_max_curr(10);
    if (!nymea.calls().empty()) tries.push_back(before - start);
    waited += clock.monotonic() - before;
    clock.advance(0.5);
  }
  EXPECT_THAT(tries, ElementsAre(0.0, 4.0, 8.0, 12.0, 16.0, 20.0, 24.0, 28.0));
  EXPECT_LE(waited, (clock.monotonic() - start) / 2);
  EXPECT_TRUE(cp->limit_refused());

  answer = 0;
  std::size_t sent = 0;
  for (int cycle = 0; cycle < 10; ++cycle) {
    nymea.clear_calls();
    cp->set_max_curr(10);
    sent += nymea.calls().size();
    clock.advance(0.5);
  }
  EXPECT_EQ(sent, 10u);
  nymea.refuse_actions("", std::nullopt);
  cp->set_max_curr(10);
  EXPECT_FALSE(cp->write_refused("maxChargingCurrent"));
}

}  // namespace
}  // namespace solvane::testing
