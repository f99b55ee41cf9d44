// The kinds that only mirror nymea: grid meter, grid support and the two price sources.
#include "device_fixture.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/epex_data_source.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A complete price record from which the tests take away or replace single entries: lowestPrice
// and highestPrice may be missing, whereas a first record without averageDeviation is refused with
// a ValueError.
StateJson pricing_values() {
  return StateJson::array({sv("priceSeries", StateJson{{"2024-05-01T10:00:00Z", 21.5}}), sv("currentSlot", 40),
                           sv("currentSlotISO", "2024-05-01T12:00:00"), sv("currentTotalCost", 21.5),
                           sv("averageDeviation", -12), sv("averageTotalCost", 24.0), sv("lowestPrice", 10.0),
                           sv("highestPrice", 40.0)});
}

StateJson grid_support_values() {
  return StateJson::array(
      {sv("isLpcActive", true), sv("lpcValue", 500.0), sv("isLppActive", false), sv("lppValue", 0.0)});
}

TEST(DynamicElectricityPricing, OptionalPricesAndTheSlotSignal) {
  DynamicElectricityPricing pricing("price-1");
  poll(pricing, without(without(pricing_values(), "lowestPrice"), "highestPrice"));
  EXPECT_FALSE(pricing.states().lowestPrice.has_value());
  EXPECT_EQ(pricing.states().averageDeviation.value, -12);

  RecordingReceiver slot;
  // Connected after the first poll, so the slot 40 that came with that record is not counted.
  slot.connect(pricing.get_signal("currentSlot_changed"));  // announced by the first record
  poll(pricing, pricing_values());
  // The poll before this one repeats slot 40 and stays silent, this one moves to 41 and is
  // announced, the next repeats 41: one signal in all, carrying 41.
  poll(pricing, with(pricing_values(), sv("currentSlot", 41)));
  poll(pricing, with(pricing_values(), sv("currentSlot", 41)));
  ASSERT_EQ(slot.count(), 1u);
  EXPECT_EQ(slot.data_at<StateInt>(0), 41);

  DynamicElectricityPricing incomplete("price-2");
  EXPECT_THROW(poll(incomplete, without(pricing_values(), "averageDeviation")), ValueError);
}

// StateJson keeps its keys in the order they were inserted, so begin() yields 11:00 although 10:00
// is the earlier hour; sorting the series on the way in would fail this test.
TEST(EPEXDataSource, KeepsItsTwoStatesWithTheSeriesInNymeasOrder) {
  EPEXDataSource epex("epex-1");
  StateJson series = StateJson::object();
  series["2024-05-01T11:00:00Z"] = 30.0;
  series["2024-05-01T10:00:00Z"] = 20;
  // The last two entries are states this kind does not keep: the poll accepts the record, and
  // currentTotalCost must not turn up among the states.
  poll(epex, StateJson::array({sv("priceSeries", series), sv("currentSlotISO", "2024-05-01T12:00:00+02:00"),
                               sv("currentTotalCost", 1.0), sv("averageDeviation", 3)}));
  EXPECT_EQ(epex.states().priceSeries.value.begin().key(), "2024-05-01T11:00:00Z");
  EXPECT_FALSE(epex.states().has_state("currentTotalCost"));

  RecordingReceiver heard;
  heard.connect(signal("priceSeries_changed"));
  StateJson reordered = StateJson::object();
  // Besides the order, the number types are swapped: 20 becomes 20.0 and 30.0 becomes 30. Neither
  // may count as a change.
  reordered["2024-05-01T10:00:00Z"] = 20.0;
  reordered["2024-05-01T11:00:00Z"] = 30;
  poll(epex, StateJson::array({sv("priceSeries", reordered), sv("currentSlotISO", "2024-05-01T12:00:00+02:00")}));
  EXPECT_EQ(heard.count(), 0u) << "the same series in another order is no change";

  // An empty series is a valid reading: it replaces the old one and is announced once.
  poll(epex, StateJson::array({sv("priceSeries", StateJson::object()), sv("currentSlotISO", "x")}));
  EXPECT_TRUE(epex.states().priceSeries.value.empty());
  EXPECT_EQ(heard.count(), 1u);
}

TEST(EnergyMeter, SinglePhaseMeterBuildsAndPowerChangesAreAnnouncedOnce) {
  EnergyMeter meter("meter-1");
  poll(meter, meter_values());
  const EnergyMeterStates& s = meter.states();
  EXPECT_FALSE(s.connected.has_value());
  EXPECT_FALSE(s.currentPhaseB.has_value());
  EXPECT_FALSE(s.voltagePhaseC.has_value());
  EXPECT_FALSE(s.energyProducedPhaseA.has_value());

  RecordingReceiver power;
  power.connect(signal("currentPower_changed"));
  poll(meter, with(meter_values(), sv("currentPower", -600.0)));
  ASSERT_EQ(power.count(), 1u);
  EXPECT_EQ(power.data_at<double>(0), -600.0);
  EXPECT_EQ(power.sender_at<BaseDevice*>(0), &meter);

  // Takes one required state away at a time, on a new meter each time, so that no earlier record
  // can stand in for the missing state.
  for (const char* required : {"totalEnergyConsumed", "totalEnergyProduced", "currentPower", "currentPhaseA",
                               "voltagePhaseA"}) {
    EnergyMeter other("meter-2");
    EXPECT_THROW(poll(other, without(meter_values(), required)), ValueError) << required;
  }
}

TEST(GridSupport, AllFourStatesAreRequiredAndIntegralValuesCompareByValue) {
  GridSupport grid("grid-1");
  poll(grid, grid_support_values());
  EXPECT_TRUE(grid.states().isLpcActive.value);
  EXPECT_EQ(grid.states().lpcValue.value, 500.0);

  RecordingReceiver lpc;
  lpc.connect(signal("lpcValue_changed"));
  // The integer 500 equals the stored 500.0, so a number that arrives without its fraction must
  // not be announced.
  poll(grid, with(grid_support_values(), sv("lpcValue", 500)));
  EXPECT_EQ(lpc.count(), 0u);

  GridSupport other("grid-2");
  EXPECT_THROW(poll(other, without(grid_support_values(), "lpcValue")), ValueError);
  // A first record that is refused leaves the device uninitialised.
  EXPECT_FALSE(other.is_initialized());
}

}  // namespace
}  // namespace solvane::testing
