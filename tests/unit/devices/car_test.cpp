/*
 * Checks which reported values a car must have, and how its battery level setter validates and
 * sends. The tests hand values straight to poll() instead of running cycles. The shared car is
 * registered and can send, while a Car built directly serves to test refusals.
 */
#include "solvane/devices/car.hpp"

#include "device_fixture.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

StateJson car_values() {
  return StateJson::array({sv("capacity", 60), sv("minChargingCurrent", 6, 6, 16), sv("phaseCount", 3, 1, 3),
                           sv("batteryCritical", false), sv("batteryLevel", 40, 0, 100), sv("pluggedIn", true)});
}

class CarTest : public DeviceTest {
 protected:
  std::shared_ptr<Car> car = registered<Car>("car-1");
};

TEST_F(CarTest, RecordFromNymeasValues) {
  // pluggedIn may be absent and leaves its field empty, while losing batteryCritical or phaseCount
  // fails the poll.
  poll(*car, without(car_values(), "pluggedIn"));
  EXPECT_EQ(car->states().capacity.value, 60);
  EXPECT_EQ(car->states().minChargingCurrent.value, 6);
  EXPECT_FALSE(car->states().pluggedIn.has_value());
  for (const char* required : {"batteryCritical", "phaseCount"}) {
    Car other("car-2");
    EXPECT_THROW(poll(other, without(car_values(), required)), ValueError) << required;
  }
  Car fractional("car-3");
  EXPECT_THROW(poll(fractional, with(car_values(), sv("capacity", 60.5))), ValueError) << "capacity is whole kWh";
}

TEST_F(CarTest, ChargingEfficiencyIsSharedByEveryCar) {
  EXPECT_EQ(Car::charging_efficiency, 0.9);
  EXPECT_EQ(car->charging_efficiency, 0.9);
}

TEST_F(CarTest, BatteryLevelWithinZeroToHundredIsSentAsItIs) {
  poll(*car, car_values());
  car->set_battery_level(0);
  car->set_battery_level(100);
  // Equals the reported level and is still sent.
  car->set_battery_level(40);  // the caller decides whether to write
  EXPECT_THAT(actions(), ElementsAre(IsAction("batteryLevel", 0), IsAction("batteryLevel", 100),
                                     IsAction("batteryLevel", 40)));
  EXPECT_EQ(actions()[0].thing_id, "car-1");
}

// The unregistered car has not been polled either, yet 101 gives a ValueError, so the range is
// checked first; only a valid 50 gets as far as the AssertionFailure.
TEST_F(CarTest, LevelOutsideTheRangeIsRefusedBeforeAnyOtherCheck) {
  poll(*car, car_values());
  Car unregistered("car-2");
  for (StateInt level : {-1, 101, 150}) {
    SCOPED_TRACE(level);
    try {
      car->set_battery_level(level);
      ADD_FAILURE() << "sent";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Percentage value must be between 0 and 100.");
    }
    EXPECT_THROW(unregistered.set_battery_level(level), ValueError);
  }
  EXPECT_THROW(unregistered.set_battery_level(50), AssertionFailure);
  EXPECT_THAT(actions(), IsEmpty());
  // The request is logged before the range check, so a refused 150 still appears.
  EXPECT_THAT(logs.lines(), Contains("DEBUG - solvane.devices.car Setting battery level to 150."));
}

}  // namespace
}  // namespace solvane::testing
