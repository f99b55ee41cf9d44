// The client, its run and the optimisation request it prepares.
#include "solvane/optimizer/quorex.hpp"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "support/log_capture.hpp"
#include "unit/optimizer/optimizer_fixture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;
using testing::OptimizerFixture;
using testing::optimizer_pv_config;
using Json = nlohmann::ordered_json;

// Plain http is accepted for loopback hosts only, with or without a port, while https may name any
// host. The address must also end in a slash, which a path such as /base/ satisfies.
TEST(QuorexBaseUrlTest, PlainHttpOnlyToThisHostAndTheSettingIsNamed) {
  for (const char* good : {"https://opti.example.org/", "http://127.0.0.1:4480/", "http://localhost/", "http://[::1]:80/",
                           "https://opti.example.org/base/"})
    EXPECT_NO_THROW(check_opti_base_url(good)) << good;
  // The second address only begins like the loopback address, so comparing prefixes would let it
  // through. The others lack the final slash, carry a user and password, use another scheme or
  // have no host.
  for (const char* bad : {"http://opti.example.org/", "http://127.0.0.1.example.org/", "https://opti.example.org",
                          "https://user:pw@opti.example.org/", "ftp://127.0.0.1/", "https:///"}) {
    // The message is checked as well as the type, which EXPECT_THROW alone cannot do. ADD_FAILURE
    // covers the case that nothing is thrown, and the loop goes on to the next address.
    try {
      check_opti_base_url(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const ValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr("opti-base-url")) << bad;
    }
  }
}

TEST(QuorexTest, HeatingConfigurationGivesBuildingClassAndAreaAndNoneKeepsTheClass) {
  OptimizerFixture fx;
  auto q = fx.make();
  LogCapture log("solvane.optimizer");
  HeatingConfiguration heating;
  // The configuration carries the class with its prefix. The client has to turn this into
  // LowEnergy, because HouseConf refuses the long form.
  heating.houseType = "HouseTypeLowEnergy";
  heating.floorHeatingArea = 120;
  q->set_heating_conf(heating);
  EXPECT_EQ(q->house.house_type, "LowEnergy");
  // The floor record holds its own copy of the class, so it has to be brought up to date along
  // with the house.
  EXPECT_EQ(q->floor_heating_conf.house_type, "LowEnergy");
  EXPECT_EQ(q->floor_heating_conf.area, ReqNumber(120.0));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("DEBUG - solvane.optimizer Heating config:\n HeatingConfiguration(")));

  q->set_heating_conf(std::nullopt);
  EXPECT_FALSE(q->heating_conf.has_value());
  // Without a configuration the area becomes 1 and not 0. An area of 0 would be replaced by 100
  // with warning 29, and the last check makes sure that this warning stays away.
  EXPECT_EQ(q->floor_heating_conf.area, ReqNumber(1LL));
  EXPECT_EQ(q->house.house_type, "LowEnergy");
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("WSOLVANE0029"))));
}

TEST(QuorexTest, SlotsComeFromTheEmsOnlyAfterAForecastStartAndReadAsLocalTimes) {
  OptimizerFixture fx;
  auto q = fx.make();
  // The inner try checks the message and then throws the error again, so that the outer
  // EXPECT_THROW can check its type.
  EXPECT_THROW(
      {
        try {
          q->gen_slots();
        } catch (const SolvaneError& error) {
          EXPECT_STREQ(error.what(), "Schedule start time must be set before generating timestamps.");
          throw;
        }
      },
      SolvaneError);
  EXPECT_TRUE(q->slots_forecast_dt.empty());

  // 00:15 local on 1 July 2024 is 22:15 UTC the day before.
  q->set_forecast_start(DateTime{2024, 7, 1, 0, 15});
  // The start is given as a local time and the clock as an instant. Both have to name the same
  // moment here, since the slots are compared in both forms below.
  fx.clock.set_wall(1719785700.0);
  q->gen_slots();
  // 96 slots of a quarter of an hour make up 24 hours.
  ASSERT_EQ(q->slots_forecast_dt.size(), 96u);
  // The text holds the local 00:15 although it ends in +00:00, while the time stamp holds the true
  // instant, two hours earlier than that text would mean if read as UTC.
  EXPECT_EQ(q->slots_forecast().front(), "2024-07-01T00:15:00+00:00");
  EXPECT_EQ(q->slots_forecast_ts().front(), 1719785700.0);

  EXPECT_EQ(Quorex::get_utc_offset(1719785700.0), 7200);  // summer
  EXPECT_EQ(Quorex::get_utc_offset(1704067200.0), 3600);  // winter
}

TEST(QuorexTest, ARunSendsOneRequestOfNinetySixSlotsAndKeepsTheAnswer) {
  OptimizerFixture fx;
  auto q = fx.make();
  // These figures have to be in the handler before the run, because update_all builds the charge
  // point's part of the request from them.
  fx.handler->cp_max_power = 11.04;
  fx.handler->cp_min_power = 4.14;
  fx.handler->cp_phase_count = 3;
  fx.handler->charging_energy_needed = 12.3;
  fx.start_run(*q, Json::array({optimizer_pv_config(5.0), optimizer_pv_config(4.9)}));
  q->update_all();

  ASSERT_TRUE(q->opti_out.has_value());
  // The time of the optimisation is kept in whole seconds, so the clock's fraction is cut off
  // before the comparison.
  EXPECT_EQ(q->last_optimized_ts, static_cast<long long>(fx.clock.now()));
  auto sent = fx.requests_to("/api/hems-pv/v1/sg-pv-optimized/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content_type, std::nullopt);
  // The ordered JSON type keeps the keys as they were sent. A sorting one would make the check of
  // their order below meaningless.
  const Json body = Json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("uuid", "ntp", "photovoltaic", "electric_demand", "heatpump", "chargepoint"));
  for (const char* part : {"ntp", "photovoltaic", "electric_demand", "heatpump", "chargepoint"})
    EXPECT_EQ(body[part]["timestamps"], Json(q->slots_forecast())) << part;
  EXPECT_EQ(body["ntp"]["timestamps"][0], "2024-05-01T13:00:00+00:00");
  // Slot 95 starts 95 × 15 minutes = 23 h 45 min after the first one, so it falls on the next day.
  EXPECT_EQ(body["ntp"]["timestamps"][95], "2024-05-02T12:45:00+00:00");
  // Checked in the raw text, because after parsing 10.0 and 10 compare as equal. The figure is the
  // sum of both PV systems plus a tenth: 5.0 + 4.9 + 0.1.
  EXPECT_THAT(sent[0].body, HasSubstr(R"("p_max": 10.0, )"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("start": null, )"));
  EXPECT_EQ(body["photovoltaic"]["forecast"].size(), 96u);
  EXPECT_EQ(body["electric_demand"]["forecast"].size(), 96u);
  EXPECT_EQ(body["ntp"]["price"], Json(std::vector<int>(96, 20)));
  EXPECT_EQ(body["heatpump"]["cop_forecast"], Json(std::vector<int>(96, 3)));
  // The needed energy goes out half a unit higher than the handler's figure: 12.3 + 0.5 = 12.8.
  EXPECT_EQ(body["chargepoint"]["energy_needed"], 12.8);
  EXPECT_EQ(body["chargepoint"]["electric_power_max"], 11.04);

  // The dump files hold what was sent and the two forecast records.
  EXPECT_EQ(fx.read("last_solvane_opti_pv_data.json"), sent[0].body);
  // These two are compared with the client's records as they stand after the run, in the form of
  // to_dict rather than as part of the whole request.
  EXPECT_EQ(fx.read("last_solvane_opti_edemand_data.json"), pyfmt::json_dumps(q->e_demand_conf.to_dict()));
  EXPECT_EQ(fx.read("last_solvane_opti_heatdemand_data.json"), pyfmt::json_dumps(q->floor_heating_conf.to_dict()));
}

TEST(QuorexTest, OnlyARunWithAnAnswerCountsAsOptimised) {
  OptimizerFixture fx;
  auto q = fx.make();
  fx.start_run(*q);
  // Both PV paths fail: the run ends there, nothing later happens.
  fx.fakes.inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status, "/estimate/").with_status(503));
  // Both faults are needed, because a failure of one PV path alone would leave the other to supply
  // the forecast. With both gone update_all throws before it asks for the electric forecast or
  // writes the dump of the request.
  fx.fakes.inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status, "/api/forecast/v1/pv/").with_status(500));
  EXPECT_THROW(q->update_all(), AssertionFailure);
  EXPECT_EQ(q->last_optimized_ts, 0);
  EXPECT_TRUE(fx.requests_to("/api/forecast/v1/electric/").empty());
  EXPECT_FALSE(std::filesystem::exists(fx.dir.file("last_solvane_opti_pv_data.json")));

  // The optimisation itself fails: the run completes without an answer.
  fx.fakes.inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status, "/api/hems-pv/").with_status(500));
  // Unlike a missing PV forecast, a failed optimisation does not throw. Callers tell it by the
  // empty opti_out and the unchanged time stamp.
  q->update_all();
  EXPECT_FALSE(q->opti_out.has_value());
  EXPECT_EQ(q->last_optimized_ts, 0);
  // The injected fault is used up by the run before, so this one gets its answer without any
  // further preparation.
  q->update_all();
  EXPECT_TRUE(q->opti_out.has_value());
  EXPECT_EQ(q->last_optimized_ts, static_cast<long long>(fx.clock.now()));
}

// A run beside the loop starts from the client's state as it is when the run
// starts (records with their uuids, configurations, the handler's figures,
// the run's slots) and shares nothing with it afterwards: what the loop
// changes meanwhile does not reach the run, and what the run makes stays in
// the run's client until the hand-over.
TEST(QuorexTest, ARunBesideTheLoopStartsFromTheClientsStateAndSharesNothingWithIt) {
  OptimizerFixture fx;
  auto q = fx.make();
  fx.handler->cp_max_power = 11.04;
  fx.handler->charging_energy_needed = 12.3;
  fx.start_run(*q);
  HeatingConfiguration heating;
  heating.maxElectricalPower = 7.5;
  q->set_heating_conf(heating);
  std::vector<DateTime> later;
  // The run gets slots one hour later than the loop's client, so the first time stamp sent shows
  // whose slots were used: 14:00 for the run, 13:00 for the loop.
  for (const auto& slot : fx.slots()) later.push_back(add_wall_seconds(slot, 3600));
  auto forked = q->fork_for_run(QuorexRunInputs{later, true});
  ASSERT_NE(forked, nullptr);
  // The fork comes back as a pointer to a base type. The reference does not own it, so forked has
  // to outlive the worker.
  auto& run = dynamic_cast<Quorex&>(*forked);
  EXPECT_EQ(run.serial(), q->serial());  // the memo of answers goes on

  std::thread worker([&run] { run.update_all(); });
  // From here on the loop changes the same kinds of state that the run is using. A handler,
  // configuration or record shared between the two would show in the body checked below.
  fx.handler->cp_max_power = 22.0;
  q->set_heating_conf(std::nullopt);
  q->set_photovoltaic_confs(Json::array());
  q->prepare_confs();
  worker.join();

  auto sent = fx.requests_to("/api/hems-pv/v1/sg-pv-optimized/");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["ntp"]["timestamps"][0], "2024-05-01T14:00:00+00:00");
  // The run still sends the 11.04 it was forked with, not the 22 the handler was given while the
  // run was under way.
  EXPECT_EQ(body["chargepoint"]["electric_power_max"], 11.04);
  EXPECT_EQ(body["chargepoint"]["energy_needed"], 12.8);
  EXPECT_EQ(body["heatpump"]["electric_power_max"], 7.5);
  // The loop's PV list is empty by now, which would give a p_max of 0.1. A value of 8.1 can only
  // come from the list as it was at the fork.
  EXPECT_EQ(body["photovoltaic"]["p_max"], 8.1);
  // The loop's client has called prepare_confs since the fork and its uuids still match the ones
  // sent, so preparing fills the records without giving them new identities.
  EXPECT_EQ(body["ntp"]["uuid"], q->ntp_conf.uuid);
  EXPECT_EQ(body["photovoltaic"]["uuid"], q->pv_conf.uuid);
  EXPECT_EQ(body["electric_demand"]["uuid"], q->e_demand_conf.uuid);
  EXPECT_EQ(body["heatpump"]["uuid"], q->hp_conf.uuid);
  EXPECT_EQ(body["chargepoint"]["uuid"], q->cp_conf.uuid);
  EXPECT_TRUE(run.opti_out.has_value());
  EXPECT_EQ(run.pv_conf.forecast.size(), 96u);

  // The loop's client kept its own state and made its own request records.
  EXPECT_FALSE(q->opti_out.has_value());
  EXPECT_EQ(q->last_optimized_ts, 0);
  EXPECT_TRUE(q->pv_conf.forecast.empty());
  // The loop's own prepare_confs did take up the new maximum, which shows that its changes were
  // effective and merely did not reach the run.
  EXPECT_EQ(q->cp_conf.electric_power_max, ReqNumber(22.0));
  EXPECT_FALSE(q->hp_conf.is_on);
  EXPECT_EQ(q->ntp_conf.timestamps.front(), "2024-05-01T13:00:00+00:00");
}

// Starts a run's state with an empty PV list but leaves update_all uncalled, so the tests can call
// prepare_confs alone and look at the records it fills.
class QuorexPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = fx.make();
    fx.handler->cp_phase_count = 3;
    fx.start_run(*q, Json::array());
  }
  // The new reply only counts once the handler has read it, hence the update_all at the end.
  // Without that call prepare_confs would work with the previous end time.
  void end_time(const std::string& text) {
    fx.nymea.set_reply("get_charging_configs", Json{{"chargingConfigurations", Json::array({{{"evChargerThingId", "cp"},
                                                                                               {"endTime", text}}})}});
    fx.handler->update_all();
  }
  OptimizerFixture fx;
  std::unique_ptr<Quorex> q;
};

TEST_F(QuorexPrepareTest, PeakPowerIsTheSumOfThePvSystemsPlusATenth) {
  // An empty list still gives 0.1, so the peak power does not become 0. For two systems the sum is
  // 5.0 + 4.9 + 0.1 = 10.0.
  const std::pair<Json, ReqNumber> cases[] = {{Json::array(), 0.1},
                                              {Json::array({optimizer_pv_config(5.0), optimizer_pv_config(4.9)}), 10.0},
                                              {Json::array({optimizer_pv_config(8)}), 8.1}};
  for (const auto& [configs, p_max] : cases) {
    q->set_photovoltaic_confs(configs);
    q->prepare_confs();
    EXPECT_EQ(q->pv_conf.p_max, p_max) << configs.dump();
  }
  auto broken = optimizer_pv_config(5.0);
  // A peak given as text is not converted. Setting the list accepts it, and the error comes only
  // when the records are prepared.
  broken["kwPeak"] = "5";
  q->set_photovoltaic_confs(Json::array({broken}));
  EXPECT_THROW(q->prepare_confs(), ValueError);
}

TEST_F(QuorexPrepareTest, HeatPumpLimitsOfZeroKeepTheLastValueWithWarnings30And31) {
  LogCapture log("solvane.optimizer");
  HeatingConfiguration heating;
  // A limit of 0 leaves the record at what it held before, here the initial 5 and 20. The heat
  // pump still counts as on, since that depends on there being a configuration and not on its
  // figures.
  heating.maxElectricalPower = 0;
  heating.maxThermalEnergy = 0;
  q->set_heating_conf(heating);
  q->prepare_confs();
  EXPECT_TRUE(q->hp_conf.is_on);
  EXPECT_EQ(q->hp_conf.electric_power_max, ReqNumber(5LL));
  EXPECT_EQ(log.count("WARNING WSOLVANE0030 solvane.optimizer Max electrical power retrieved from nymea is 0 kW. Using "
                      "default value 5 kW instead."),
            1);
  EXPECT_EQ(log.count("WARNING WSOLVANE0031 solvane.optimizer Max thermal energy retrieved from nymea is 0 kW. Using "
                      "default value 20 kW instead."),
            1);
  heating.maxElectricalPower = 7.5;
  q->set_heating_conf(heating);
  q->prepare_confs();
  // A negative limit is handled like 0, and the message reads 0 kW for it too. The value kept is
  // the last good one, 7.5, not the initial 5.
  heating.maxElectricalPower = -1;
  q->set_heating_conf(heating);
  q->prepare_confs();
  EXPECT_EQ(q->hp_conf.electric_power_max, ReqNumber(7.5));
  EXPECT_EQ(log.count("WARNING WSOLVANE0030 solvane.optimizer Max electrical power retrieved from nymea is 0 kW. Using "
                      "default value 7.5 kW instead."),
            1);
  // Removing the configuration switches the heat pump off in the record but leaves its last limit
  // there.
  q->set_heating_conf(std::nullopt);
  q->prepare_confs();
  EXPECT_FALSE(q->hp_conf.is_on);
  EXPECT_EQ(q->hp_conf.electric_power_max, ReqNumber(7.5));
}

TEST_F(QuorexPrepareTest, TheDeadlineIsTheNextEndTimeAfterNowWithItsSeconds) {
  LogCapture log("solvane.optimizer");
  struct Case {
    double now;  // local 1 May 2024
    const char* end_time;
    const char* finished_until;
    bool warning;
  };
  // 22:10:41.3 local is 20:10:41.3 UTC.
  const Case cases[] = {{1714594241.3, "07:30:00", "2024-05-02T07:30:41+00:00", false},
                        {1714594241.3, "22:10:00", "2024-05-02T22:10:41+00:00", false},
                        {1714594241.0, "22:12:00", "2024-05-01T22:15:00+00:00", true},
                        {1714594241.0, "00:00:00", "2024-05-02T00:00:41+00:00", false}};
  for (const auto& c : cases) {
    log.clear();
    fx.clock.set_wall(c.now);
    // The slots have to be made again after the clock is set, because the deadline is compared
    // with the second of them.
    q->gen_slots();
    end_time(c.end_time);
    q->prepare_confs();
    EXPECT_EQ(q->cp_conf.finished_until, c.finished_until) << c.end_time;
    EXPECT_EQ(log.count("WARNING WSOLVANE0032 solvane.optimizer Chargepoint finished until time is before the second "
                        "forecast slot. Using the second forecast slot instead - so a schedule can be generated."),
              c.warning ? 1 : 0)
        << c.end_time;
  }
  // In turn: no seconds, an hour out of range, and a minute that is not a number. The error has to
  // name the field endTime.
  for (const char* bad : {"07:30", "25:00:00", "7:x:00"}) {
    end_time(bad);
    try {
      q->prepare_confs();
      ADD_FAILURE() << bad;
    } catch (const ValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr("endTime")) << bad;
    }
  }
}

TEST_F(QuorexPrepareTest, WithoutChargingTheChargePointKeepsItsLastFigures) {
  fx.handler->charging_energy_needed = 0;
  fx.handler->cp_max_power = 7.0;
  q->prepare_confs();
  // Nothing is added when no energy is needed: 0 stays 0, whereas 12.3 goes out as 12.8.
  EXPECT_EQ(q->cp_conf.energy_needed, ReqNumber(0.0));
  fx.charging = false;
  // This figure must not arrive. Without the charging use case only the time stamps of the record
  // move on, here by the hour the clock is advanced, and the maximum stays at 7.
  fx.handler->cp_max_power = 22.0;
  fx.clock.advance(3600);
  q->gen_slots();
  q->prepare_confs();
  EXPECT_EQ(q->cp_conf.electric_power_max, ReqNumber(7.0));
  EXPECT_EQ(q->cp_conf.timestamps.front(), "2024-05-01T14:00:00+00:00");
}

}  // namespace
}  // namespace solvane
