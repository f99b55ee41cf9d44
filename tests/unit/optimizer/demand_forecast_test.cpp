// Electric and thermal demand, and the test forecast file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/optimizer/quorex_internal.hpp"
#include "unit/optimizer/optimizer_fixture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using house_sim::HttpFaultKind;
using testing::OptimizerFixture;
using Json = nlohmann::ordered_json;

// Each test gets a client whose run is prepared up to the slots, so it can call one demand update
// alone and compare the client's fields with what the fakes received.
class DemandForecastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = fx.make();
    // start_run ends with gen_slots, and slots_forecast is read right after it, so the run has to
    // be started before the demand configuration gets its slots.
    fx.start_run(*q);
    q->e_demand_conf.set_slots(q->slots_forecast());
  }
  // Declared before q and therefore destroyed after it: the client holds a pointer to the
  // fixture's clock and callbacks that capture the fixture.
  OptimizerFixture fx;
  std::unique_ptr<Quorex> q;
};

TEST_F(DemandForecastTest, TheLoadProfileGivesOneDemandPerSlot) {
  q->update_electric_demand();
  ASSERT_EQ(q->e_demand.size(), 96u);
  auto sent = fx.requests_to("/api/forecast/v1/electric/standard-load-profile");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, pyfmt::json_dumps(q->e_demand_conf.to_dict()));
  std::vector<double> answer;
  const Json profile = fx.fakes.load_profile(Json::parse(sent[0].body));
  for (const auto& [key, value] : profile.items()) answer.push_back(value.get<double>());
  EXPECT_EQ(q->e_demand, answer);
}

TEST_F(DemandForecastTest, ABadLoadProfileFailsTheRunAndKeepsTheDemand) {
  const std::pair<const char*, house_sim::HttpFault> cases[] = {
      {"short", house_sim::HttpFault(HttpFaultKind::Short)},
      {"NaN", house_sim::HttpFault(HttpFaultKind::NonFinite)},
      {"500", house_sim::HttpFault(HttpFaultKind::Status)},
  };
  for (const auto& [name, fault] : cases) {
    q->e_demand = {0.5};
    fx.fakes.inject_fault(fault);
    EXPECT_THROW(q->update_electric_demand(), SolvaneError) << name;
    EXPECT_EQ(q->e_demand, std::vector<double>{0.5}) << name;
  }
  // The retry with the same body reaches the service and succeeds.
  q->update_electric_demand();
  EXPECT_EQ(q->e_demand.size(), 96u);
  // Three failed calls and the successful one: a failing call sends a single request and does not
  // retry by itself.
  EXPECT_EQ(fx.requests_to("/api/forecast/v1/electric/").size(), 4u);
}

TEST_F(DemandForecastTest, ThermalDemandOnlyOnTheLegacyEndpointSpreadOverTheSlots) {
  q->update_thermal_demand();
  EXPECT_TRUE(q->thermal_demand.empty());
  EXPECT_TRUE(fx.requests_to("/api/forecast/v1/heating/").empty());
  q->legacy_endpoint = true;
  q->update_thermal_demand();
  EXPECT_EQ(q->thermal_demand.size(), 96u);
  EXPECT_EQ(fx.requests_to("/api/forecast/v1/heating/").size(), 1u);

  // The input is stretched linearly so that its ends land on the first and last slot: slot k reads
  // position k * (n - 1) / (slots - 1). With two values and 96 slots, slot 1 lies at 1/95, which
  // gives 10/95.
  auto ten = spread_over_slots({0, 10}, 96);
  EXPECT_DOUBLE_EQ(ten[0], 0);
  EXPECT_DOUBLE_EQ(ten[1], 10.0 / 95);
  EXPECT_DOUBLE_EQ(ten[95], 10);
  std::vector<double> hours(24);
  for (int i = 0; i < 24; ++i) hours[i] = i * i;
  auto spread = spread_over_slots(hours, 96);
  EXPECT_DOUBLE_EQ(spread[95], 529);
  EXPECT_DOUBLE_EQ(spread[1], 23.0 / 95);  // between 0 and 1
  EXPECT_EQ(spread_over_slots({7}, 3), (std::vector<double>{7, 7, 7}));
  EXPECT_EQ(spread_over_slots({1, 2}, 1), std::vector<double>{1});
  EXPECT_TRUE(spread_over_slots({1, 2}, 0).empty());
  EXPECT_THROW(spread_over_slots({}, 96), ValueError);
}

TEST_F(DemandForecastTest, TheTestFileStartsAtTheCurrentTimeOfDay) {
  std::string csv;
  // Row k stands for quarter hour k and holds PV k and demand 1000 + k, so a value tells which row
  // it came from.
  for (int k = 0; k < 96; ++k)
    csv += fmt::format("2021-09-01 {:02d}:{:02d}:00,{},{}\n", k / 4, k % 4 * 15, k, 1000 + k);
  fx.write("forecast.csv", csv);
  q->test_forecast = true;
  q->update_electric_demand();  // 13:07: the 13:15 row comes first
  ASSERT_EQ(q->pv_conf.forecast.size(), 96u);
  // The rows wrap around midnight: 13:15 is row 13 * 4 + 1 = 53, index 42 reaches the last row 95,
  // index 43 goes on with row 0, and the list ends with row 52, the 13:00 row that has already
  // passed.
  EXPECT_EQ(q->pv_conf.forecast.front(), 53);
  EXPECT_EQ(q->pv_conf.forecast[42], 95);
  EXPECT_EQ(q->pv_conf.forecast[43], 0);
  EXPECT_EQ(q->pv_conf.forecast.back(), 52);
  EXPECT_EQ(q->e_demand.front(), 1053);
  EXPECT_TRUE(fx.fakes.requests().empty());

  struct Case {
    const char* content;
    std::vector<double> pv;
  };
  // The date plays no part: rows whose time of day lies before 13:07:00 move behind the rest. So
  // 13:06:59.5 comes last, and midnight follows 23:00. CRLF and a lone CR both end a line.
  const Case cases[] = {
      {"2021-09-01 13:07:00,1,1\r\n2021-09-01 13:06:59.5,2,2\r\n", {1, 2}},  // now counts as upcoming
      {"2021-09-01,1,1\r2021-09-01T23:00,2,2\r", {2, 1}},                    // a date alone is midnight
      {"\"2021-09-01 14:00:00\", 1.5 ,3\n", {1.5}},                          // quotes and blanks
      {"", {}},
  };
  for (const auto& c : cases) {
    fx.write("forecast.csv", c.content);
    q->_load_test_forecast_from_file();
    EXPECT_EQ(q->pv_conf.forecast, c.pv) << c.content;
  }
}

TEST_F(DemandForecastTest, ABrokenTestFileNamesFileAndLineAndChangesNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"time,pv,demand\n", "forecast.csv:1"},
      {"2021-09-01 13:00:00,1,1\n\n", "forecast.csv:2"},
      {"2021-09-01 13:00:00,1\n", "forecast.csv:1"},
      {"2021-09-01 13:00:00+02:00,1,1\n", "forecast.csv:1"},
      {"2021-09-01 13:00:00,nan,1\n", "forecast.csv:1"},
      {"2021-09-01 25:00:00,1,1\n", "forecast.csv:1"},
  };
  q->pv_conf.forecast = {9};
  q->e_demand = {9};
  for (const auto& [content, where] : cases) {
    fx.write("forecast.csv", content);
    try {
      q->_load_test_forecast_from_file();
      ADD_FAILURE() << content;
    } catch (const ValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr(where)) << content;
    }
    EXPECT_EQ(q->pv_conf.forecast, std::vector<double>{9});
    EXPECT_EQ(q->e_demand, std::vector<double>{9});
  }
  std::filesystem::remove(fx.dir.file("forecast.csv"));
  try {
    q->_load_test_forecast_from_file();
    ADD_FAILURE();
  } catch (const SolvaneError& error) {
    EXPECT_THAT(error.what(), HasSubstr("forecast.csv"));
  }
}

}  // namespace
}  // namespace solvane
