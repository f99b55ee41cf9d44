// The simulator's fake optimizer and PV forecast services: answer shapes and
// their Sim methods.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_fakes.hpp"
#include "simulator.hpp"
#include "support/scoped_time_zone.hpp"

namespace house_sim {
namespace {

using ::testing::ElementsAre;

// 1 May 2024 13:07 in Europe/Berlin.
constexpr double kFakesNow = 1714561620.0;

// The clock is pinned to kFakesNow, so the expected dates hold on whatever day the tests run.
// Members are built in order, so Europe/Berlin is set after the fakes are constructed but before a
// test body runs; the local-time keys below depend on it.
class HttpFakesTest : public ::testing::Test {
 protected:
  HttpFakes fakes{Json::object(), [] { return kFakesNow; }};
  solvane::testing::ScopedTimeZone berlin_{"Europe/Berlin"};
};

TEST_F(HttpFakesTest, AnswersHaveTheServicesShapes) {
  const Json estimate = fakes.estimate(8.0);
  const Json& watts = estimate["result"]["watts"];
  // Two days of quarter hours: 2 x 96 = 192, from local midnight of the pinned day to 23:45 the
  // day after.
  EXPECT_EQ(watts.size(), 192u);
  EXPECT_EQ(watts.begin().key(), "2024-05-01 00:00:00");
  EXPECT_EQ((--watts.end()).key(), "2024-05-02 23:45:00");
  // 8 kWp x 0.72 x 1000 = 5760 W at local noon.
  EXPECT_EQ(watts["2024-05-01 12:00:00"], 5760);  // 8 kWp at 72 %
  for (const char* member : {"watt_hours_period", "watt_hours", "watt_hours_day"})
    EXPECT_TRUE(estimate["result"].contains(member)) << member;

  const Json times = {"2024-05-01T12:00:00+00:00", "2024-05-01T12:15:00+00:00"};
  const Json request = {{"photovoltaic", {{"forecast", {8.0, 8.0}}}},
                        {"electric_demand", {{"forecast", {0.5, 0.5}}}},
                        {"heatpump", {{"timestamps", times}, {"electric_power_max", 3}, {"is_on", true}}},
                        {"chargepoint",
                         {{"timestamps", times},
                          {"electric_power_max", 11.0},
                          {"electric_power_min", 4.1},
                          {"energy_needed", 0},
                          {"finished_until", "2024-05-01T12:15:00+00:00"}}}};
  // The first slot has 8.0 - 0.5 = 7.5 left over, which lies between the charger's 4.1 and 11.0
  // and is passed on unchanged. The second slot starts exactly at finished_until, so it already
  // counts as past the deadline.
  const Json answer = fakes.optimize(request);
  EXPECT_EQ(answer["chargepoint"]["timestamps"], times);
  // Surplus within the limits before the deadline, nothing after it.
  EXPECT_EQ(answer["chargepoint"]["schedule"], Json({7.5, 0.0}));
  // The pump is on, so it is planned at its maximum of 3 in both slots.
  EXPECT_EQ(answer["heatpump"]["schedule"], Json({3, 3}));

  const Json peak = fakes.expected_peak(
      {{"start", "2024-05-01T10:00:00+00:00"}, {"end", "2024-05-01T11:00:00+00:00"}, {"freq", "00:15:00"}});
  // One hour in steps of 15 minutes gives four slots, the end itself excluded.
  EXPECT_EQ(peak.size(), 4u);
  EXPECT_EQ(peak.begin().key(), "2024-05-01T10:00:00+00:00");
  // 10:00 UTC is 12:00 in Berlin's summer time, so the peak is the same 0.72 as at noon in the
  // estimate above.
  EXPECT_EQ(peak.begin().value(), 0.72);  // 12:00 local
}

TEST_F(HttpFakesTest, SimMethodsInjectFaultsAndReadTheRequestLog) {
  Simulator sim(Json{{"thingClasses", Json::array()}, {"things", Json::array()}});
  // The lambda captures the fixture, which outlives this local simulator.
  sim.set_sim_extension([this](const std::string& method, const Json& params) { return fakes.sim_call(method, params); });
  EXPECT_THROW(sim.call("Sim.InjectHttpFault", {{"kind", "sometimes"}}), RpcError);
  // The status has to be a number; the text "500" is rejected.
  EXPECT_THROW(sim.call("Sim.InjectHttpFault", {{"kind", "status"}, {"status", "500"}}), RpcError);
  sim.call("Sim.InjectHttpFault", {{"kind", "stall"}, {"endpoint", "/estimate/"}, {"count", 0}, {"seconds", 2}});
  sim.call("Sim.ClearHttpFaults", Json::object());
  // Injecting and clearing a fault are not HTTP requests, so the log is still empty.
  EXPECT_EQ(sim.call("Sim.GetHttpRequests", Json::object()), Json({{"requests", Json::array()}}));
  // Methods of the house still reach the house.
  EXPECT_EQ(sim.call("Sim.GetTime", Json::object()).contains("time"), true);
}

}  // namespace
}  // namespace house_sim
