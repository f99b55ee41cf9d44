// Charging sessions: targets and estimates from the car and the charger's
// meter, start and finish, the report and the record published to nymea.
#include "solvane/charging/charging_session.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "support/cycle_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Action;
using testing::CycleFixture;
using testing::LogCapture;
using testing::ScopedTimeZone;
using testing::Thing;
using Json = nlohmann::ordered_json;

// An infinite energy request stands for a charge without a set target: the target energy is then
// infinite and the target level 100.
constexpr double kNoTarget = std::numeric_limits<double>::infinity();

// A car and a charger on a fake nymea, polled once.
class SessionHouse {
 public:
  explicit SessionHouse(int level = 40, int capacity = 50, std::optional<double> meter = 120.0)
      : fx(things(level, capacity, meter)) {
    // The devices must have been polled before a session is made, because the session takes its
    // initial energy from the car's level and capacity and counts from the charger's meter reading
    // at that moment.
    fx.step();
    fx.actions();
  }

  static std::vector<Thing> things(int level, int capacity, std::optional<double> meter) {
    std::vector<testing::ThingState> cp_states = {{"pluggedIn", true}, {"maxChargingCurrent", 16, 6, 16}};
    // Without a value the state is left out of the thing altogether, which is a different case
    // from a meter that reads 0.
    if (meter) cp_states.emplace_back("totalEnergyConsumed", *meter);
    return {{DeviceKind::Car, "car", {{"capacity", capacity}, {"batteryLevel", level, 0, 100}}},
            {DeviceKind::ChargePoint, "cp", cp_states}};
  }

  // With the default values, 10 kWh are requested for a car at 40 % of 50 kWh. Nine tenths of the
  // energy at the charger count as stored, so the target is 20 + 9 = 29 kWh, or 58 %.
  std::unique_ptr<ChargingSession> session(double req_energy = 10) {
    auto car = std::dynamic_pointer_cast<Car>(fx.registry().get_device_by_id("car"));
    return std::make_unique<ChargingSession>(car, fx.device<ChargePoint>("cp"), "uuid-1", req_energy, "07:00:00",
                                             fx.clock());
  }
  void meter(double kwh) {
    // The new value reaches the device only with the poll in step(), so the two belong together.
    // The same holds for car_level().
    fx.set("cp", "totalEnergyConsumed", kwh);
    fx.step();
  }
  void car_level(int level) {
    fx.set("car", "batteryLevel", level, 0, 100);
    fx.step();
  }

  CycleFixture fx;
};

TEST(ChargingSessionTest, TargetsFromTheCarsLevelAndTheRequiredEnergy) {
  struct Case {
    int level;
    int capacity;
    double req_energy;
    double initial;
    double target_energy;
    long long target_level;
  };
  // Each row follows the same sum: level times capacity, plus 0.9 times the request, divided by
  // the capacity. For the second row that is 3.2 + 1.8 = 5.0 kWh of 40 kWh, or 12.5 %. A half goes
  // to the even neighbour, which is why 12.5 becomes 12 and 13.5 becomes 14, and 112.5 in the
  // fourth row becomes 112.
  const Case cases[] = {
      {40, 50, 10, 20.0, 29.0, 58},
      {8, 40, 2, 3.2, 5.0, 12},  // quotient 12.5 rounds to the even 12
      {9, 40, 2, 3.6, 5.4, 14},  // 13.5 rounds to 14
      {90, 40, 10, 36.0, 45.0, 112},  // above 100: never reached
      {40, 50, kNoTarget, 20.0, kNoTarget, 100},
      {40, 0, 10, 0.0, 9.0, 100},  // no capacity: only a full car counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} % of {} kWh", c.level, c.capacity));
    SessionHouse house(c.level, c.capacity);
    const auto session = house.session(c.req_energy);
    EXPECT_DOUBLE_EQ(session->initial_battery_energy, c.initial);
    EXPECT_DOUBLE_EQ(session->target_battery_energy, c.target_energy);
    EXPECT_EQ(session->target_battery_level, c.target_level);
    EXPECT_EQ(session->state(), ChargingState::INITIALIZED);
    EXPECT_FALSE(session->started() || session->finished());
  }
}

TEST(ChargingSessionTest, EstimatesFollowTheChargersMeterWithinZeroAndHundredPercent) {
  SessionHouse house(40, 50, 120.0);
  const auto session = house.session();
  LogCapture log("solvane.charging");
  // The message is compared literally, so both percent signs at its end are part of the expected
  // text.
  const std::string capped =
      "DEBUG - solvane.charging Car consumed more energy than assumed. This might be due to a low charging "
      "efficiency or a bug in the battery level prediction of Solvane. Setting battery level to 100%%.";

  // The meter moves by 10 kWh, of which 9 kWh count as stored. That lands exactly on the target of
  // 29 kWh, and reaching it exactly is enough.
  house.meter(130.0);
  EXPECT_DOUBLE_EQ(session->energy_charged(), 9.0);
  EXPECT_DOUBLE_EQ(session->energy_battery(), 29.0);
  EXPECT_DOUBLE_EQ(session->battery_level(), 58.0);
  EXPECT_DOUBLE_EQ(session->energy_left_to_charge(), 0.0);
  EXPECT_TRUE(session->target_level_reached());

  // 82 % of 50 kWh are 41 kWh, and the 9 kWh stored fill the battery to exactly 100 %. The level
  // is not cut off in that case, so nothing may be logged yet.
  SessionHouse full(82, 50, 120.0);
  const auto full_session = full.session();
  full.meter(130.0);  // exactly 50 kWh in the battery
  EXPECT_EQ(full_session->battery_level(), 100.0);
  EXPECT_THAT(log.lines(), IsEmpty());
  // 11.8 kWh at the charger store 10.62 kWh, which makes 51.62 kWh in a battery of 50 kWh. The
  // level is held at 100 and this one query writes the message once.
  full.meter(131.8);  // 103.24 %
  EXPECT_EQ(full_session->battery_level(), 100.0);
  EXPECT_EQ(log.count(capped), 1);

  // The reading is 30 kWh below the start, so the estimate is 20 - 27 = -7 kWh. Only the level is
  // held at 0, while the energy stays negative.
  house.meter(90.0);  // a meter that runs backwards does not go below empty
  EXPECT_EQ(session->battery_level(), 0.0);
  EXPECT_LT(session->energy_battery(), 0.0);
}

TEST(ChargingSessionTest, WithoutAChargerMeterTheEstimateStaysAtTheStartLevel) {
  SessionHouse house(40, 50, std::nullopt);
  const auto session = house.session();
  EXPECT_EQ(session->cp_initial_battery_energy, 0.0);
  EXPECT_EQ(session->energy_charged(), 0.0);
  EXPECT_DOUBLE_EQ(session->battery_level(), 40.0);
  const Json record = session->sync_dict();
  // The type is checked separately because 0 and 0.0 compare equal as Json values, and the record
  // must carry a whole number here.
  EXPECT_TRUE(record["energyCharged"].is_number_integer());
  EXPECT_EQ(record["energyCharged"], 0);
}


// A reply that lacked the meter at creation: the charger's lifetime total is
// not this charge, else the car would be written full and the session end.
TEST(ChargingSessionTest, AMeterFirstReadAfterCreationCountsFromThatReading) {
  SessionHouse house(40, 50, std::nullopt);
  const auto session = house.session();
  // The first reading becomes the base. Counted from zero it would store 108 kWh in a battery of
  // 50 kWh. From the base of 120, the later 130 gives 10 kWh at the charger and 9 kWh stored.
  house.meter(120.0);
  session->update();
  EXPECT_EQ(session->energy_charged(), 0.0);
  EXPECT_DOUBLE_EQ(session->battery_level(), 40.0);
  EXPECT_FALSE(session->target_level_reached());
  EXPECT_THAT(house.fx.actions(), IsEmpty());
  house.meter(130.0);
  EXPECT_DOUBLE_EQ(session->energy_charged(), 9.0);
  EXPECT_DOUBLE_EQ(session->battery_level(), 58.0);
}
TEST(ChargingSessionTest, TheCarLearnsTheRoundedEstimateOnlyWhenItDiffers) {
  SessionHouse house(50, 100, 100.0);
  const auto session = house.session();
  // 8.5 kWh at the charger store 7.65 kWh on top of 50 kWh. The estimate goes on from the level at
  // creation, so the car levels set below do not move it; they only decide whether update() has
  // something to write.
  house.meter(108.5);  // 57.65 % rounds to 58
  house.car_level(58);
  session->update();
  EXPECT_THAT(house.fx.actions(), IsEmpty());

  house.car_level(57);
  session->update();
  // The car reports 57 while the estimate rounds to 58, so the rounded value is written, not
  // 57.65.
  EXPECT_THAT(house.fx.actions(), ElementsAre(Action{"car", "batteryLevel", 58}));
}

TEST(ChargingSessionTest, ACarWithoutCapacityKeepsItsOwnLevel) {
  // With a capacity of 0 no percentage can be worked out from the energy. The level stays at the
  // car's own 63 although 40 kWh pass the charger, and it stays below the target of 100 that such
  // a car gets.
  SessionHouse house(63, 0, 100.0);
  const auto session = house.session();
  house.meter(140.0);
  EXPECT_EQ(session->battery_level(), 63.0);
  session->update();
  EXPECT_THAT(house.fx.actions(), IsEmpty());
  EXPECT_FALSE(session->target_level_reached());
}

TEST(ChargingSessionTest, StartKeepsTheFirstTimeAndFinishDecidesByTheTargetLevel) {
  // The expected times are local times, so the zone is fixed to make the result independent of the
  // machine the test runs on.
  ScopedTimeZone berlin("Europe/Berlin");
  SessionHouse house(40, 50, 120.0);
  house.fx.clock().set_wall(DateTime{2024, 5, 10, 8, 15, 30}.timestamp());
  auto session = house.session();
  session->start();
  house.fx.advance(3600);
  // The second start comes an hour later and must leave the first time in place. The finish at
  // 09:15:30 then gives the charging time of 1:00:00 in the report below.
  session->start();
  EXPECT_EQ(session->state(), ChargingState::RUNNING);
  EXPECT_EQ(*session->started(), (DateTime{2024, 5, 10, 8, 15, 30}));

  LogCapture log("solvane.charging");
  house.meter(130.0);  // exactly the target level 58
  session->finish();
  EXPECT_EQ(session->state(), ChargingState::SUCCESS);
  EXPECT_EQ(*session->finished(), (DateTime{2024, 5, 10, 9, 15, 30}));
  // The lines are matched in full and in order, so a changed wording, a changed number of decimals
  // or an extra line in the report fails here.
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO - solvane.charging Charging session finished",
                          "INFO - solvane.charging Planned charging target was reached",
                          "INFO - solvane.charging Charging report:", "INFO - solvane.charging UUID: uuid-1",
                          "INFO - solvane.charging Charging state: SUCCESS",
                          "INFO - solvane.charging Started at 2024-05-10 08:15:30",
                          "INFO - solvane.charging Charging time: 1:00:00",
                          "INFO - solvane.charging Initial battery energy: 20.00 kWh",
                          "INFO - solvane.charging Energy charged: 9.00 kWh",
                          "INFO - solvane.charging Target battery energy: 29.00 kWh",
                          "INFO - solvane.charging Reached battery energy: 29.00 kWh",
                          "INFO - solvane.charging Target battery level: 58.00 %",
                          "INFO - solvane.charging Reached battery level: 58.00 %",
                          "INFO - solvane.charging To be charged energy remaining: 0.00 kWh"));

  // One point short of the target: interrupted, with warning 1.
  house.meter(120.0);
  // The meter has to be back at 120 before this session is made, because its energy counts from
  // the reading it finds. The 9.5 kWh that follow store 8.55 kWh, which gives 57.1 % against a
  // target of 58 %.
  session = house.session();
  house.meter(129.5);
  log.clear();
  // The session is set to PENDING without a start, so it has no start time and its charging time
  // is zero. finish() replaces the state before it reports, which is why the pending line must be
  // absent.
  session->set_state(ChargingState::PENDING);
  session->finish();
  EXPECT_EQ(session->state(), ChargingState::INTERRUPTED);
  EXPECT_THAT(log.lines(), Contains("WARNING WSOLVANE0001 solvane.charging Charging target not reached"));
  EXPECT_THAT(log.lines(), Not(Contains("INFO - solvane.charging Start pending...")));
  EXPECT_THAT(log.lines(), Not(Contains(::testing::HasSubstr("Started at"))));
  EXPECT_THAT(log.lines(), Contains("INFO - solvane.charging Charging time: 0:00:00"));

  // Set PENDING after the finish, the next report says so.
  session->set_state(ChargingState::PENDING);
  log.clear();
  session->report();
  EXPECT_THAT(log.lines(), Contains("INFO - solvane.charging Start pending..."));
}

TEST(ChargingSessionTest, TheRunningReportShowsAnOpenTargetAsInf) {
  SessionHouse house(40, 50, 120.0);
  const auto session = house.session(kNoTarget);
  LogCapture log("solvane.charging");
  // A session that is not finished gets the running form of the report, with current values in
  // place of reached ones. Before a start it shows None as the start time and a duration of zero.
  session->report();
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO - solvane.charging Charging report:", "INFO - solvane.charging UUID: uuid-1",
                          "INFO - solvane.charging Charging state: INITIALIZED",
                          "INFO - solvane.charging Charging since 0:00:00",
                          "INFO - solvane.charging Started at None",
                          "INFO - solvane.charging Initial battery energy: 20.00 kWh",
                          "INFO - solvane.charging Energy charged: 0.00 kWh",
                          "INFO - solvane.charging Current battery energy: 20.00 kWh",
                          "INFO - solvane.charging Target battery energy: inf kWh",
                          "INFO - solvane.charging Battery level: 40.00 %",
                          "INFO - solvane.charging Target battery level: 100.00 %",
                          "INFO - solvane.charging Energy left to be charged: inf kWh"));
  // The open target is reached from 99.5 % on.
  house.meter(120.0 + 29.76 / 0.9);
  // Dividing by 0.9 makes exactly 29.76 kWh arrive in the battery: 49.76 of 50 kWh are 99.52 %,
  // which rounds to the target of 100.
  EXPECT_TRUE(session->target_level_reached());
}

TEST(ChargingSessionTest, DurationRunsOnTheMonotonicClockAndTheRecordHasNoOpenValues) {
  ScopedTimeZone berlin("Europe/Berlin");
  SessionHouse house(40, 50, 120.0);
  house.fx.clock().set_wall(DateTime{2024, 5, 10, 7, 5, 0}.timestamp());
  const auto session = house.session(kNoTarget);
  // A session that has not started publishes an empty text for its start time, not a null.
  EXPECT_EQ(session->sync_dict()["startedAt"], "");
  session->start();
  house.fx.advance(90.25);
  // The wall clock now stands almost two hours before the start. A duration taken from it would be
  // negative, while the monotonic clock still gives the 90.25 s that passed.
  house.fx.clock().set_wall(house.fx.clock().now() - 7200);  // the wall clock is set back
  house.meter(125.0);
  EXPECT_DOUBLE_EQ(session->duration(), 90.25);

  const Json record = session->sync_dict();
  // The 5 kWh at the charger store 4.5 kWh, so the battery holds 24.5 kWh, or 49 %. The comparison
  // of the dumped text also fixes the order of the keys and which numbers are whole. The infinite
  // target does not appear in the record.
  EXPECT_EQ(record.dump(),
            R"({"batteryLevel":49,"duration":90.25,"energyBattery":24.5,"energyCharged":4.5,"finishedAt":"00:00",)"
            R"("initialBatteryEnergy":20.0,"state":2,"startedAt":"07:05"})");

  session->finish();
  house.fx.advance(600);
  // Finishing freezes the duration, so the 600 s that pass afterwards are not added.
  EXPECT_DOUBLE_EQ(session->duration(), 90.25);
  EXPECT_EQ(session->sync_dict()["finishedAt"], "00:00");
  EXPECT_EQ(session->sync_dict()["state"], 4);
}

TEST(ChargingSessionTest, TimeSpansPrintAsPythonPrintsThem) {
  // The cases cover the points where the form changes: a fraction appears with six digits only
  // when there is one, hours have no leading zero, and one day is singular while two are plural.
  const std::pair<double, const char*> cases[] = {
      {0, "0:00:00"},         {0.5, "0:00:00.500000"},   {3723, "1:02:03"},
      {86400, "1 day, 0:00:00"}, {2 * 86400 + 3 * 3600 + 4 * 60 + 5.000001, "2 days, 3:04:05.000001"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(timedelta_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace solvane
