// The PV forecast: public service and its cache files, and the fallback.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/signals.hpp"
#include "support/log_capture.hpp"
#include "support/recording_receiver.hpp"
#include "unit/optimizer/optimizer_fixture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using house_sim::HttpFaultKind;
using testing::LogCapture;
using testing::OptimizerFixture;
using testing::optimizer_pv_config;
using testing::RecordingReceiver;
using Json = nlohmann::ordered_json;

// The cases here leave the services working and vary the cache files, the clock and the configured
// systems. The receiver shows how often a forecast was announced and with which content.
class PvForecastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = fx.make();
    receiver.connect(signals::forecast_changed());
  }
  // The signal is reached through a free function and is not owned by the fixture, so the
  // connection has to be undone before the receiver goes away.
  void TearDown() override { receiver.disconnect(signals::forecast_changed()); }

  // Two systems: 8 kWp at 49.96° facing south-east, 4 kWp at a whole 49° facing south.
  static Json two_systems() {
    // Integers here and doubles in the first system, because the request path formats the two
    // differently.
    Json second = {{"pvThingId", "pv2"}, {"kwPeak", 4},         {"longitude", 11.58},
                   {"latitude", 49},     {"alignment", 180},    {"roofPitch", 35}};
    return Json::array({optimizer_pv_config(8.0, 49.96, 11.58, 135.9, 30), second});
  }
  std::vector<std::string> estimate_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : fx.requests_to("/estimate/")) paths.push_back(r.path);
    return paths;
  }
  // The forecast itself is the sender of the signal, so this is the announced object; i must be
  // below receiver.count().
  const Forecast& sent(std::size_t i) const { return receiver.sender_at<Forecast>(i); }

  OptimizerFixture fx;
  std::unique_ptr<Quorex> q;
  RecordingReceiver receiver;
};

TEST_F(PvForecastTest, ThePublicServiceIsAskedPerSystemSummedAndCached) {
  fx.start_run(*q, two_systems());
  q->update_pv_forecast();
  // Doubles are rounded to one decimal (49.96 becomes 50.0, 11.58 becomes 11.6), while integers
  // stay as configured. The service counts its angle from south: 180 is sent as 0, and 135.9 - 180
  // = -44.1 as -45.
  EXPECT_THAT(estimate_paths(), ElementsAre("/estimate/50.0/11.6/30.0/-45/8.0", "/estimate/49/11.6/35/0/4"));
  ASSERT_EQ(q->pv_conf.forecast.size(), 96u);
  const auto slots = q->slots_forecast();
  const Json first = fx.fakes.estimate(8.0)["result"]["watts"];
  const Json second = fx.fakes.estimate(4)["result"]["watts"];
  for (std::size_t k = 0; k < 96; ++k) {
    // The answer is keyed by local time without an offset, so the slot text loses its "T" and
    // everything after the seconds: 2024-05-01T13:00:00+02:00 is looked up as 2024-05-01 13:00:00.
    std::string key = slots[k].substr(0, 10) + " " + slots[k].substr(11, 8);
    EXPECT_DOUBLE_EQ(q->pv_conf.forecast[k], (first[key].get<double>() + second[key].get<double>()) * 0.001) << key;
  }
  // Guards the comparison above against passing on a forecast that is zero throughout.
  EXPECT_GT(*std::max_element(q->pv_conf.forecast.begin(), q->pv_conf.forecast.end()), 5.0);
  ASSERT_EQ(receiver.count(), 1u);
  EXPECT_EQ(sent(0).source, "estova");
  ASSERT_EQ(sent(0).data.size(), 96u);
  EXPECT_EQ(sent(0).data[0], std::make_pair(q->slots_forecast_ts()[0], q->pv_conf.forecast[0]));

  struct stat info {};
  ASSERT_EQ(::stat(fx.dir.file("pv_forecast_cached_1.json").c_str(), &info), 0);
  // Only the owner may read or write the cache file; a file that others can write is refused when
  // it is loaded.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Files are numbered by system from 0 and keep the complete answer, not the summed forecast, so
  // this one belongs to the 4 kWp system.
  EXPECT_EQ(Json::parse(fx.read("pv_forecast_cached_1.json")), fx.fakes.estimate(4));

  // Next run within the covered span: from the files, no request.
  auto before = q->pv_conf.forecast;
  // Half an hour is two slots, so after gen_slots the new slot 0 (13:30) has to equal the old slot
  // 2.
  fx.clock.advance(1800);
  q->gen_slots();
  q->update_pv_forecast();
  EXPECT_EQ(estimate_paths().size(), 2u);
  EXPECT_TRUE(q->use_cached_pv_forecast);
  EXPECT_EQ(q->pv_conf.forecast[0], before[2]);
  EXPECT_EQ(sent(1).source, "estova");
}

TEST_F(PvForecastTest, ACacheIsUsedOnlyWhenItIsOursAndStrictlyCoversTheSlots) {
  LogCapture log("solvane.optimizer");
  fx.start_run(*q, two_systems());
  q->update_pv_forecast();
  ASSERT_EQ(estimate_paths().size(), 2u);

  // Writable by others: not trusted, warning 33, both systems fetched anew.
  ::chmod(fx.dir.file("pv_forecast_cached_0.json").c_str(), 0666);
  log.clear();
  q->update_pv_forecast();
  // One unusable file makes the whole cache unusable: both systems are requested again, which adds
  // two to the count and rewrites both files for the next step.
  EXPECT_EQ(estimate_paths().size(), 4u);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("WARNING WSOLVANE0033 solvane.optimizer Failed to load cached PV forecast: ")));

  // Missing file of the first system: the second is still read, then both fetched.
  std::filesystem::remove(fx.dir.file("pv_forecast_cached_0.json"));
  log.clear();
  q->update_pv_forecast();
  EXPECT_EQ(estimate_paths().size(), 6u);
  // Two loading lines show that the missing first file does not stop the loop over the systems.
  EXPECT_EQ(log.count("DEBUG - solvane.optimizer Loading cached PV forecast..."), 2);
  EXPECT_EQ(log.count("DEBUG - solvane.optimizer Forecast out of date."), 0);

  // A period starting at the answer's first key is not covered.
  fx.clock.set_wall(1714514400.0);  // 1 May 2024 00:00 local
  // The slots do not follow the clock by themselves; without this call the old period would still
  // be covered and the cache used.
  q->gen_slots();
  log.clear();
  q->update_pv_forecast();
  EXPECT_EQ(estimate_paths().size(), 8u);
  EXPECT_EQ(log.count("DEBUG - solvane.optimizer Forecast out of date."), 2);
}

TEST_F(PvForecastTest, WithoutPvSystemsTheForecastIsZeroAndNothingIsAnnounced) {
  fx.start_run(*q, Json::array());
  q->update_pv_forecast();
  // The list still has one entry per slot, so code that indexes it by slot needs no special case
  // for a house without PV.
  EXPECT_EQ(q->pv_conf.forecast, std::vector<double>(96, 0.0));
  EXPECT_EQ(receiver.count(), 0u);
  EXPECT_TRUE(fx.fakes.requests().empty());
}

TEST(PvForecastFallbackTest, WhenThePublicPathFailsTheOptimizerServiceForecastIsUsed) {
  struct Case {
    const char* name;
    // Runs before start_run and may change the services, the file directory or the configuration,
    // so each case can break a different step of the public path.
    std::function<void(OptimizerFixture&, Json&)> break_it;
  };
  const Case cases[] = {
      {"503", [](OptimizerFixture& fx, Json&) {
         fx.fakes.inject_fault(house_sim::HttpFault(HttpFaultKind::Status, "/estimate/").with_status(503));
       }},
      {"not JSON", [](OptimizerFixture& fx, Json&) {
         fx.fakes.inject_fault(house_sim::HttpFault(HttpFaultKind::Malformed, "/estimate/"));
       }},
      {"ends too early", [](OptimizerFixture& fx, Json&) {
         fx.fakes.inject_fault(house_sim::HttpFault(HttpFaultKind::Short, "/estimate/").with_values(80));
       }},
      {"text latitude", [](OptimizerFixture&, Json& configs) { configs[1]["latitude"] = "49"; }},
      {"cache not writable", [](OptimizerFixture& fx, Json&) {
         // A directory under the cache file's name makes writing fail although both answers
         // arrived, and that alone is enough to switch to the fallback.
         std::filesystem::create_directory(fx.dir.file("pv_forecast_cached_1.json"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case brings an empty directory and an empty request list; cache files of
    // an earlier case could otherwise serve this one without a request.
    OptimizerFixture fx;
    auto q = fx.make();
    LogCapture log("solvane.optimizer");
    RecordingReceiver announced;
    announced.connect(signals::forecast_changed());
    Json configs = Json::array({optimizer_pv_config(5.0, 49.87, 12.123, 90, 30), optimizer_pv_config(3.0)});
    c.break_it(fx, configs);
    if (configs[1]["latitude"].is_string()) {
      // The fallback reads the same configuration: the run fails.
      fx.start_run(*q, configs);
      EXPECT_THROW(q->update_pv_forecast(), ValueError);
      // The receiver ends with this loop pass, so leaving early needs its own disconnect.
      announced.disconnect(signals::forecast_changed());
      continue;
    }
    fx.start_run(*q, configs);
    q->update_pv_forecast();
    EXPECT_THAT(log.lines(), Contains(HasSubstr("WARNING WSOLVANE0034 solvane.optimizer Fetching PV forecast from Estova failed: ")));
    EXPECT_EQ(log.count("WARNING WSOLVANE0035 solvane.optimizer Using Tarvell fallback for PV forecast"), 1);
    ASSERT_EQ(announced.count(), 1u);
    EXPECT_EQ(announced.sender_at<Forecast>(0).source, "Tarvell");

    auto sent = fx.requests_to("/api/forecast/v1/pv/expected-peak");
    ASSERT_EQ(sent.size(), 2u);
    Json first = Json::parse(sent[0].body);
    // The fallback rounds coordinates to one decimal as well: 49.87 becomes 49.9 and 12.123
    // becomes 12.1.
    EXPECT_EQ(first["latitude"], 49.9);
    EXPECT_EQ(first["longitude"], 12.1);
    EXPECT_EQ(first["tilt"], 30.0);
    EXPECT_EQ(first["azimuth"], 0);
    EXPECT_EQ(first["altitude"], 500);
    // Slots 13:00 to 12:45 local (+02:00) as UTC, to the end of the last slot.
    EXPECT_EQ(first["start"], "2024-05-01T11:00:00+00:00");
    EXPECT_EQ(first["end"], "2024-05-02T11:00:00+00:00");
    EXPECT_EQ(first["freq"], "00:15:00");
    EXPECT_NE(first["uuid"], Json::parse(sent[1].body)["uuid"]);
    ASSERT_EQ(q->pv_conf.forecast.size(), 96u);
    // The service answers per kWp and the client scales by each system's peak power. One answer
    // serves for both systems here: a value v has to end up as v * 5 + v * 3.
    const Json peak = fx.fakes.expected_peak(first);
    std::size_t k = 0;
    for (const auto& [key, value] : peak.items())
      EXPECT_DOUBLE_EQ(q->pv_conf.forecast[k++], value.get<double>() * 5.0 + value.get<double>() * 3.0) << key;
    announced.disconnect(signals::forecast_changed());
  }
}

TEST(PvForecastFallbackTest, WithoutAPublicServiceTheOptimizerServiceIsAskedWithoutAWarning) {
  OptimizerFixture fx;
  auto settings = fx.settings();
  // An empty address means that no public service is configured. That is a setting and not a
  // failure, so the fallback is used without warnings 34 and 35.
  settings.pv_forecast_url.clear();
  auto q = fx.make(settings);
  LogCapture log("solvane.optimizer");
  RecordingReceiver announced;
  announced.connect(signals::forecast_changed());
  fx.start_run(*q);
  q->update_pv_forecast();
  announced.disconnect(signals::forecast_changed());
  EXPECT_TRUE(fx.requests_to("/estimate/").empty());
  EXPECT_EQ(fx.requests_to("/api/forecast/v1/pv/expected-peak").size(), 1u);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("WARNING"))));
  ASSERT_EQ(announced.count(), 1u);
  EXPECT_EQ(announced.sender_at<Forecast>(0).source, "Tarvell");
  EXPECT_EQ(q->pv_conf.forecast.size(), 96u);

  // A run beside the loop holds its announcement back for the hand-over.
  announced.connect(signals::forecast_changed());
  // The fork takes over the configuration of q but keeps its announcement to itself: the count
  // stays at 1 after its update and reaches 2 only through announce_held_back.
  auto copy = q->fork_for_run(QuorexRunInputs{fx.slots(), false});
  ASSERT_NE(copy, nullptr);
  dynamic_cast<Quorex&>(*copy).update_pv_forecast();
  EXPECT_EQ(announced.count(), 1u);
  copy->announce_held_back();
  announced.disconnect(signals::forecast_changed());
  EXPECT_EQ(announced.count(), 2u);
}

// Services that keep failing fail every retry alike. Each line of a failing
// run comes when it starts, once a minute while runs keep failing, and ends
// ("Ended after") with the first run that gets through without it. The
// lines live in the client, which each run's client takes over and hands
// back, as the EMS does every 10 s.
TEST(PvForecastFallbackTest, FailingServicesAreOneLastingConditionPerLineFromRunToRun) {
  OptimizerFixture fx;
  fx.charging = false;
  std::unique_ptr<QuorexBase> client = fx.make();
  fx.start_run(dynamic_cast<Quorex&>(*client));
  LogCapture log("solvane.optimizer");
  // One run as the EMS does it: fork the current client, update, and keep the fork as the next
  // client. The time moves on 10 s afterwards, so run k starts at k * 10 s.
  const auto run = [&] {
    auto next = client->fork_for_run(QuorexRunInputs{fx.slots(), false});
    bool failed = false;
    try {
      next->update_all();
    } catch (const SolvaneError&) {
      failed = true;
    }
    // Done after a failed run too, because the fork carries the state of the lasting conditions;
    // dropping it would lose when a failure began and when it was last logged.
    client = std::move(next);
    fx.clock.advance(10);
    return failed;
  };
  const std::string forecast_failed = "WARNING WSOLVANE0034 solvane.optimizer Fetching PV forecast from Estova failed: ";
  const std::string fallback = "WARNING WSOLVANE0035 solvane.optimizer Using Tarvell fallback for PV forecast";
  const std::string peak_failed = "ERROR - solvane.optimizer 500 Server Error";
  const std::string tarvell_failed = "ERROR - solvane.optimizer Failed to fetch PV forecast from Tarvell.\n";
  // Compares only the beginning of a line, since the texts go on with details of the failed
  // request.
  const auto count = [&](const std::string& start) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(start); });
  };

  // Both services answer 500 for two minutes: twelve runs, each line twice.
  fx.fakes.inject_fault(house_sim::HttpFault(HttpFaultKind::Status).with_count(0));
  // The runs start at 0, 10, ... 110 s. A line comes at 0 s and again at 60 s, and the next would
  // be due at 120 s, hence two of each. A count of 0 keeps the fault active until clear_faults.
  for (int k = 0; k < 12; ++k) EXPECT_TRUE(run()) << k;
  EXPECT_EQ(count(forecast_failed), 2);
  EXPECT_EQ(log.count(fallback), 2);
  EXPECT_EQ(count(peak_failed), 2);
  EXPECT_EQ(count(tarvell_failed), 2);
  EXPECT_EQ(count("WARNING - solvane.optimizer Ended after"), 0);
  EXPECT_EQ(count("ERROR - solvane.optimizer Ended after"), 0);

  // Only the public forecast service fails: the run gets through on the
  // fallback, which ends the fallback's failure but not the warnings of the
  // fallback in use.
  fx.fakes.clear_faults();
  fx.fakes.inject_fault(house_sim::HttpFault(HttpFaultKind::Status, "/estimate/").with_count(0));
  log.clear();
  EXPECT_FALSE(run());
  // The failure began at 0 s and this thirteenth run starts at 120 s, which is the duration given.
  // The two fallback warnings still apply and must not end here.
  EXPECT_EQ(count("ERROR - solvane.optimizer Ended after 120 s: 500 Server Error"), 1);
  EXPECT_EQ(count("ERROR - solvane.optimizer Ended after 120 s: Failed to fetch PV forecast from Tarvell.\n"), 1);
  EXPECT_EQ(count("WARNING - solvane.optimizer Ended after"), 0);

  // Both answer again: the warnings end too, and nothing else comes.
  fx.fakes.clear_faults();
  log.clear();
  EXPECT_FALSE(run());
  EXPECT_EQ(count("WARNING - solvane.optimizer Ended after 130 s: Fetching PV forecast from Estova failed: "), 1);
  EXPECT_EQ(log.count("WARNING - solvane.optimizer Ended after 130 s: Using Tarvell fallback for PV forecast"), 1);
  // The prefix matches coded warnings as well, so the two end lines above are the only warnings of
  // this run.
  EXPECT_EQ(count("WARNING"), 2);
  EXPECT_EQ(count("ERROR"), 0);
}

TEST(PvForecastFallbackTest, TheFallbackNeedsOneFiniteValuePerSlotButCountsAMissingOneAsZero) {
  struct Case {
    const char* name;
    house_sim::HttpFault fault;
    bool fails;
  };
  // NaN and null stand for a missing value and count as zero, while Infinity, a short answer or an
  // error status rejects the whole forecast.
  const Case cases[] = {
      {"NaN", house_sim::HttpFault(HttpFaultKind::NonFinite).with_token("NaN"), false},
      {"null", house_sim::HttpFault(HttpFaultKind::NonFinite).with_token("null"), false},
      {"Infinity", house_sim::HttpFault(HttpFaultKind::NonFinite).with_token("Infinity"), true},
      {"short", house_sim::HttpFault(HttpFaultKind::Short), true},
      {"500", house_sim::HttpFault(HttpFaultKind::Status), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptimizerFixture fx;
    auto q = fx.make();
    LogCapture log("solvane.optimizer");
    // A marker that shows whether a failing fetch touched the old forecast.
    q->pv_conf.forecast = {1.0};
    // The fallback is called directly and needs just the PV systems, the forecast start and the
    // slots, in this order, so start_run is not used.
    q->set_photovoltaic_confs(Json::array({optimizer_pv_config(5.0), optimizer_pv_config(3.0)}));
    q->set_forecast_start(fx.slots().front());
    q->gen_slots();
    auto fault = c.fault;
    // Limits the fault to the fallback's endpoint. It hits one request only, so the first system
    // gets the bad answer and the second a good one.
    fault.endpoint = "/api/forecast/v1/pv/";
    fx.fakes.inject_fault(fault);
    if (c.fails) {
      EXPECT_THROW(q->update_pv_forecast_tarv(), SolvaneError);
      EXPECT_EQ(q->pv_conf.forecast, std::vector<double>{1.0});
      EXPECT_THAT(log.lines(), Contains(HasSubstr("ERROR - solvane.optimizer Failed to fetch PV forecast from Tarvell.\n")));
      continue;
    }
    q->update_pv_forecast_tarv();
    ASSERT_EQ(q->pv_conf.forecast.size(), 96u);
    // The first system's first value is missing: only the second one counts.
    const Json peak = fx.fakes.expected_peak(Json::parse(fx.requests_to("/api/forecast/v1/pv/")[1].body));
    // The 5 kWp system contributes 0 to slot 0, which leaves the value per kWp times 3.0.
    EXPECT_DOUBLE_EQ(q->pv_conf.forecast[0], peak.begin().value().get<double>() * 3.0);
    EXPECT_THAT(log.lines(), Contains(HasSubstr("DEBUG - solvane.optimizer Tarvell response: [nan, ")));
  }
}

TEST(PvForecastFallbackTest, FrequencyTextFollowsTheSlotLength) {
  OptimizerFixture fx;
  // The length is turned into minutes without padding and without a carry into hours: 300 / 60
  // gives 5 and 3600 / 60 gives 60.
  for (const auto& [length, freq] : {std::pair{300, "00:5:00"}, std::pair{3600, "00:60:00"}}) {
    auto settings = fx.settings();
    settings.slot_length = length;
    auto q = fx.make(settings);
    q->set_photovoltaic_confs(Json::array({optimizer_pv_config(5.0)}));
    q->set_forecast_start(fx.slots().front());
    q->gen_slots();
    // The check below reads the first recorded request, which must belong to this slot length and
    // not to the previous pass.
    fx.fakes.clear_requests();
    try {
      q->update_pv_forecast_tarv();
    } catch (const SolvaneError&) {
      // 96 quarter-hour slots do not fit other steps: only the request matters here.
    }
    EXPECT_EQ(Json::parse(fx.requests_to("/api/forecast/v1/pv/")[0].body)["freq"], freq);
  }
}

}  // namespace
}  // namespace solvane
