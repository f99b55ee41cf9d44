// The optimizer's request records and their JSON text.
#include "solvane/optimizer/quorex_records.hpp"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;

TEST(QuorexRecordsTest, AFreshRequestHasTheServicesKeyOrderNullStartAndWholeNumbersWithoutFraction) {
  NtpConf ntp;
  PVConf pv;
  ElectricDemandConf demand;
  HeatpumpConf hp;
  CpConf cp;
  PVOptConf request(ntp, pv, demand, hp, cp);
  // In this format string doubled braces stand for one literal brace. The six single pairs take
  // the uuids in the order they appear in the text: the request's own first, then one for each
  // nested record.
  const std::string expected = fmt::format(
      R"({{"uuid": "{}", "ntp": {{"uuid": "{}", "priority": 1, "timestamps": [], "electric_power_in": [], )"
      R"("electric_power_out": [], "price": []}}, "photovoltaic": {{"uuid": "{}", "priority": 1, "p_max": 10, )"
      R"("timestamps": [], "forecast": []}}, "electric_demand": {{"uuid": "{}", "priority": 1, "annual_demand": 5000, )"
      R"("timestamps": [], "start": null, "forecast": []}}, "heatpump": {{"uuid": "{}", "priority": 1, )"
      R"("timestamps": [], "is_on": false, "electric_power_max": 5, "soc": 0.5, "thermal_energy_max": 20, )"
      R"("thermal_demand_forecast": [], "cop_forecast": []}}, "chargepoint": {{"uuid": "{}", "priority": 1, )"
      R"("timestamps": [], "electric_power_max": 0, "electric_power_min": 0, "energy_needed": 0, )"
      R"("finished_until": "2100-01-01T00:00:00+00:00"}}}})",
      request.uuid, ntp.uuid, pv.uuid, demand.uuid, hp.uuid, cp.uuid);
  EXPECT_EQ(pyfmt::json_dumps(request.get_json()), expected);

  // A real p_max goes out with its fraction; the nested records keep their uuid.
  pv.p_max = 10.0;
  // A second request built from the same records gets a uuid of its own, while the uuid of ntp
  // turns up in its text again.
  PVOptConf next(ntp, pv, demand, hp, cp);
  const std::string text = pyfmt::json_dumps(next.get_json());
  EXPECT_NE(text.find(R"("p_max": 10.0)"), std::string::npos);
  EXPECT_NE(next.uuid, request.uuid);
  EXPECT_NE(text.find(ntp.uuid), std::string::npos);
  // The pattern is that of a random UUID: the third group begins with the version digit 4, the
  // fourth with 8, 9, a or b. regex_match has to cover the whole string, so extra characters on
  // either side fail too.
  EXPECT_TRUE(std::regex_match(ntp.uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // The load-profile and floor-heating bodies leave out `start` and `uuid`.
  EXPECT_EQ(pyfmt::json_dumps(demand.to_dict()),
            fmt::format(R"({{"uuid": "{}", "priority": 1, "annual_demand": 5000, "timestamps": [], "forecast": []}})",
                        demand.uuid));
  HouseConf house;
  EXPECT_EQ(pyfmt::json_dumps(FloorHeatingConf(house).to_dict()),
            R"({"house_type": "Since1984", "area": 100, "temperature_past": {}, "temperature_forecast": {}})");
}

// Zeros before the first production are passed over. In {0, 1.2, 0.8, 0, 0} production starts at
// index 1 and the first zero after it is at index 3, so the result is 2. In {2, 0, 3, 0} the zero
// at index 1 settles it, and the later production at index 2 is not considered.
TEST(QuorexRecordsTest, SunsetIndexIsTheLastProducingSlotBeforeTheFirstExactZero) {
  struct Case {
    std::vector<double> forecast;
    // Index 0 is a real result, as for {1, 0}, so "no sunset" needs a value of its own: an empty
    // forecast, one without production, or one that never reaches exactly 0. A tiny 0.001 does not
    // count as zero.
    std::optional<int> index;
  };
  const Case cases[] = {{{0, 1.2, 0.8, 0, 0}, 2}, {{1, 0}, 0},        {{0, 0, 0}, std::nullopt},
                        {{0.5, 0.4}, std::nullopt}, {{0.5, 0.001}, std::nullopt}, {{}, std::nullopt},
                        {{3}, std::nullopt},        {{2, 0, 3, 0}, 0}};
  for (const auto& c : cases) {
    PVConf pv;
    pv.forecast = c.forecast;
    EXPECT_EQ(pv.get_sunset_index(), c.index) << ::testing::PrintToString(c.forecast);
  }
}

TEST(QuorexRecordsTest, FloorAreaZeroBecomesOneHundredWithWarning29) {
  testing::LogCapture log("solvane.optimizer");
  HouseConf house;
  FloorHeatingConf floor(house);
  // Zero is replaced whether it comes as a whole or a real number, and the stored default is the
  // whole number 100. Other figures pass unchanged, even the negative -5.
  const std::pair<ReqNumber, ReqNumber> cases[] = {{0LL, 100LL}, {0.0, 100LL}, {-5LL, -5LL}, {120.5, 120.5}};
  for (const auto& [given, stored] : cases) {
    floor.set_area(given);
    EXPECT_EQ(floor.area, stored);
  }
  // Two warnings match the two zero cases. The check on the total number of lines then shows that
  // -5 and 120.5 log nothing.
  EXPECT_EQ(log.count("WARNING WSOLVANE0029 solvane.optimizer Cannot set floor heating area to 0 m². Using a default of "
                      "100 m² instead."),
            2);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(QuorexRecordsTest, BuildingClassesAreCheckedExactlyAndTheFloorRecordKeepsItsCopy) {
  EXPECT_EQ(HouseConf("LowEnergy").house_type, "LowEnergy");
  EXPECT_THROW(HouseConf("lowenergy"), ValueError);
  // The name with its HouseType prefix is refused here, so a caller that holds such a name has to
  // cut the prefix off first.
  EXPECT_THROW(HouseConf("HouseTypeLowEnergy"), ValueError);
  HouseConf house;
  FloorHeatingConf floor(house);
  house.set_type("Passive");
  // A refused class leaves the earlier one in place, so the house still reads Passive afterwards.
  EXPECT_THROW(house.set_type("Villa"), ValueError);
  EXPECT_EQ(house.house_type, "Passive");
  EXPECT_EQ(floor.house_type, "Since1984");
}

TEST(QuorexRecordsTest, SlotTimeTextsReadBackAsLocalWallClockTimes) {
  const DateTime expected{2024, 5, 1, 13, 15, 0, 0};
  EXPECT_EQ(parse_slot_time_text("2024-05-01T13:15:00+00:00"), expected);
  // The +00:00 in the text is only a fixed ending: the result carries no offset, and writing it
  // back adds the same ending again.
  EXPECT_EQ(parse_slot_time_text("2024-05-01T13:15:00+00:00").utc_offset, std::nullopt);
  EXPECT_EQ(slot_time_text(expected), "2024-05-01T13:15:00+00:00");
  // In turn: another offset, a fraction of a second, missing seconds, a space in place of the T,
  // and month 13.
  for (const char* bad : {"2024-05-01T13:15:00+02:00", "2024-05-01T13:15:00.5+00:00", "2024-05-01T13:15+00:00",
                          "2024-05-01 13:15:00+00:00", "2024-13-01T13:15:00+00:00"})
    EXPECT_THROW(parse_slot_time_text(bad), ValueError) << bad;
  PVConf pv;
  pv.timestamps = {"2024-05-01T13:15:00+00:00"};
  EXPECT_THAT(pv.get_timestamps_local(), ElementsAre(expected));
}

}  // namespace
}  // namespace solvane
