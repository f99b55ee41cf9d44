// The LPP step of the grid-limit tiers: the allowed export, the inverters'
// highest production, raising and lowering one inverter's limit, and the walk
// over the PV configurations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "solvane/devices/pv.hpp"
#include "support/limit_tier_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;

using testing::limit_tier_log_line;
using testing::LimitTierFixture;
using testing::LogCapture;
using OptW = std::optional<double>;

Json pv_entry(const char* id, std::optional<double> kw_peak, bool cls) {
  Json entry{{"pvThingId", id}, {"controllableLocalSystem", cls}};
  if (kw_peak) entry["kwPeak"] = *kw_peak;
  return entry;
}

// Two inverters limited through their production ("a" 10 kW, "a2" 5 kW), one
// outside LPP control ("b", 4.5 kWp) and two that limit their export
// themselves ("h", "h2"). lppValue 5000 W: allowed export 4950 + 4500 = 9450 W.
class LimitTierLppTest : public ::testing::Test {
 protected:
  LimitTierLppTest()
      : fx({{DeviceKind::PV, "h", {{"currentPower", -2000.0}}, {"limitgridexport"}},
            {DeviceKind::PV, "h2", {{"currentPower", -1000.0}}, {"limitgridexport"}},
            {DeviceKind::PV, "b", {{"currentPower", -4000.0}}},
            {DeviceKind::PV, "a", {{"currentPower", -6000.0}, {"powerLimitProducer", 0.0, 0.0, 10000.0}}},
            {DeviceKind::PV, "a2", {{"currentPower", -3000.0}, {"powerLimitProducer", 0.0, 0.0, 5000.0}}}}) {
    // A pass runs before each test's limit: it starts while the pass runs.
    fx.lpp(false, 5000.0);
    fx.step();
    fx.lpp(true, 5000.0);
  }
  void pvs(std::vector<Json> entries) { fx.configure("get_pv_configs", "pvConfigurations", Json(entries)); }
  // One LPP step on a fresh controller, at this export: its output is then
  // 0.05 x (allowed export - export).
  void lpp_step(double grid_export) {
    fx.set("ntp", "currentPower", -grid_export);
    fx.poll();
    fx.tier().pid_lpp.reset();
    fx.tier().update_lpp_limits();
  }
  OptW& limit(const std::string& id) { return fx.device<PV>(id).lpp_pv_limit; }

  LimitTierFixture fx;
  LogCapture logs{testing::kLimitTierLogger};
};

TEST_F(LimitTierLppTest, HighestProductionIsThePeakPowerCappedByTheInverter) {
  fx.poll();
  PV& a = fx.device<PV>("a");
  EXPECT_EQ(fx.tier()._max_pv_power(a, pv_entry("a", 8.5, true)), 8500.0);
  EXPECT_EQ(fx.tier()._max_pv_power(a, pv_entry("a", 12, true)), 10000.0);
  EXPECT_EQ(fx.tier()._max_pv_power(a, pv_entry("a", std::nullopt, true)), 10000.0);
  EXPECT_EQ(logs.count(limit_tier_log_line("ERROR ESOLVANE0079", "No kwPeak configured for pvThingID: a")), 1);
}

TEST_F(LimitTierLppTest, RaisingAndLoweringOneInverterStayWithinZeroAndItsHighestProduction) {
  PV& a = fx.device<PV>("a");
  const Json config = pv_entry("a", 8.5, true);  // highest production 8500 W
  struct Case {
    const char* name;
    OptW limit;
    double output;
    double production;
    OptW after;
  };
  for (const Case& c :
       {Case{"raise: no limit stays", {}, 500.0, 800.0, {}},
        Case{"raise: well above production", 3000.0, 500.0, 800.0, 3000.0}, Case{"raise", 1000.0, 500.0, 900.0, 1500.0},
        Case{"raise: lifted at the maximum", 8200.0, 400.0, 7000.0, {}},
        Case{"lower: from no limit", {}, -300.0, 8000.0, 8200.0}, Case{"lower: not below 0", 200.0, -500.0, 200.0, 0.0},
        Case{"lower: a limit above the maximum", 12000.0, -100.0, 8500.0, 8400.0},
        Case{"lower by 0: the maximum", {}, 0.0, 8000.0, 8500.0},
        // A limit above the output holds nothing back: lowered from the output.
        Case{"lower: a limit above the output", 3800.0, -3.0, 2840.0, 2837.0}}) {
    SCOPED_TRACE(c.name);
    fx.set("a", "currentPower", -c.production);
    fx.poll();
    a.lpp_pv_limit = c.limit;
    if (c.output > 0) {
      fx.tier()._relax_lpp_limits(c.output, a, config);
    } else {
      fx.tier()._enforce_lpp_limits(c.output, a, config);
    }
    EXPECT_EQ(a.lpp_pv_limit, c.after);
  }
}

TEST_F(LimitTierLppTest, AllowedExportAddsThePeakOfUncontrolledInvertersAndRebuildsTheControllerOnChange) {
  pvs({pv_entry("a", 10, true), pv_entry("b", 4.5, false)});
  fx.step();
  EXPECT_DOUBLE_EQ(fx.tier()._get_lpp_limit(), 9450.0);
  EXPECT_EQ(logs.count(limit_tier_log_line(
                "DEBUG -", "Updating current LimitTier Controller due new lpp Value 9450.0 (old 4950.0)")),
            1);

  pvs({pv_entry("a", 10, true), pv_entry("b", 5, false)});
  fx.step();
  EXPECT_EQ(fx.tier().current_lpp, 9950.0);
  EXPECT_EQ(logs.count(limit_tier_log_line(
                "DEBUG -", "Updating current LimitTier Controller due new lpp Value 9950.0 (old 9450.0)")),
            1);

  // A missing flag counts as outside control; a missing peak adds nothing.
  pvs({Json{{"pvThingId", "a"}, {"kwPeak", 10}}, pv_entry("b", std::nullopt, false)});
  EXPECT_DOUBLE_EQ(fx.tier()._get_lpp_limit(), 4950.0 + 10000.0);
  pvs({});
  EXPECT_DOUBLE_EQ(fx.tier()._get_lpp_limit(), 4950.0);
}

TEST_F(LimitTierLppTest, InactiveLppClearsEveryLimitWhileTheControllerRuns) {
  pvs({pv_entry("h", 6, true), pv_entry("b", 4.5, false), pv_entry("a", 10, true), pv_entry("a2", 5, true)});
  fx.lpp(false, 5000.0);
  for (const char* id : {"h", "b", "a", "a2"}) limit(id) = 100.0;
  fx.step();
  for (const char* id : {"h", "b", "a", "a2"}) EXPECT_EQ(limit(id), std::nullopt) << id;
  EXPECT_EQ(logs.count(limit_tier_log_line("DEBUG -", "LPP is unrestricted or device is no cls, no limits applied.")),
            4);
  ASSERT_TRUE(fx.tier().pid_lpp.has_value());
  EXPECT_EQ(fx.tier().pid_lpp->setpoint, 9450.0);
}

TEST_F(LimitTierLppTest, SelfLimitingInverterGetsTheAllowedExportAndTheFirstOtherOneTakesTheStep) {
  pvs({pv_entry("h", 6, true), pv_entry("b", 4.5, false), pv_entry("a", 10, true), pv_entry("a2", 5, true)});
  limit("b") = 100.0;
  lpp_step(10450.0);  // 1000 W too much: output -50
  EXPECT_EQ(limit("h"), 9450.0);
  EXPECT_EQ(limit("b"), std::nullopt);
  EXPECT_EQ(limit("a"), 9950.0);
  EXPECT_EQ(limit("a2"), std::nullopt);  // one inverter per step
  EXPECT_EQ(
      logs.count(limit_tier_log_line("DEBUG -", "LPP Limit reached, enforcing limits with controll_power -50.0.")), 1);
}

TEST_F(LimitTierLppTest, WhileASelfLimitingInverterProducesOthersMoveOnlyBeyond250WOfError) {
  pvs({pv_entry("h", 6, true), pv_entry("a", 10, true), pv_entry("b", 4.5, false)});
  struct Case {
    const char* name;
    double hybrid_power;
    double grid_export;
    OptW a_after;
  };
  for (const Case& c : {Case{"within the band", -2000.0, 9650.0, {}}, Case{"on the band's edge", -2000.0, 9700.0, {}},
                        Case{"beyond the band", -2000.0, 9750.0, 10000.0 - 15.0},
                        Case{"hybrid idle: no band", 0.0, 9650.0, 10000.0 - 10.0}}) {
    SCOPED_TRACE(c.name);
    fx.set("h", "currentPower", c.hybrid_power);
    limit("a").reset();
    lpp_step(c.grid_export);
    EXPECT_EQ(limit("a"), c.a_after);
  }
}

TEST_F(LimitTierLppTest, RaisingSkipsInvertersWithNothingToGiveAndLoweringThoseAlreadyAtZero) {
  pvs({pv_entry("a", 10, true), pv_entry("a2", 5, true), pv_entry("b", 4.5, false)});
  struct Case {
    const char* name;
    double grid_export;  // 8450: output +50; 10450: output -50
    OptW a_before;
    double a_production;
    OptW a_after;
    OptW a2_before;
    OptW a2_after;
  };
  for (const Case& c : {Case{"unlimited first: the next is raised", 8450.0, {}, 6000.0, {}, 1000.0, 1050.0},
                        Case{"first far above its production", 8450.0, 3000.0, 1000.0, 3000.0, 1000.0, 1050.0},
                        Case{"first just below that", 8450.0, 2900.0, 1000.0, 2950.0, 1000.0, 1000.0},
                        Case{"first at 0 W: the next is lowered", 10450.0, 0.0, 0.0, 0.0, {}, 4950.0}}) {
    SCOPED_TRACE(c.name);
    fx.set("a", "currentPower", -c.a_production);
    limit("a") = c.a_before;
    limit("a2") = c.a2_before;
    lpp_step(c.grid_export);
    EXPECT_EQ(limit("a"), c.a_after);
    EXPECT_EQ(limit("a2"), c.a2_after);
  }
}

TEST_F(LimitTierLppTest, SeveralSelfLimitingInvertersShareTheAllowedExport) {
  struct Case {
    const char* name;
    std::optional<double> h2_peak;
    double h_share;
    double h2_share;
  };
  for (const Case& c : {Case{"by peak power", 4.0, 9450.0 * 0.6, 9450.0 * 0.4},
                        Case{"one without peak: equal parts", std::nullopt, 4725.0, 4725.0}}) {
    SCOPED_TRACE(c.name);
    pvs({pv_entry("h", 6, true), pv_entry("h2", c.h2_peak, true), pv_entry("b", 4.5, false)});
    lpp_step(9450.0);
    EXPECT_DOUBLE_EQ(*limit("h"), c.h_share);
    EXPECT_DOUBLE_EQ(*limit("h2"), c.h2_share);
  }
}

TEST_F(LimitTierLppTest, ASingleSelfLimitingInverterGetsExactlyTheAllowedExport) {
  // 989.01 x 8.5 / 8.5 is not 989.01 in binary floating point.
  fx.lpp(true, 999.0);
  pvs({pv_entry("h", 8.5, true)});
  lpp_step(0.0);
  EXPECT_EQ(limit("h"), fx.tier()._get_lpp_limit());
}

TEST_F(LimitTierLppTest, NoControllerOutputEndsTheWalkAtTheFirstControlledInverter) {
  // An absurd peak power overflows the allowed export.
  pvs({pv_entry("b", 1e306, false), pv_entry("a", 10, true), pv_entry("a2", 5, true)});
  limit("b") = 77.0;
  limit("a") = 500.0;
  limit("a2") = 600.0;
  lpp_step(1000.0);
  EXPECT_EQ(limit("b"), std::nullopt);
  EXPECT_EQ(limit("a"), 500.0);
  EXPECT_EQ(limit("a2"), 600.0);
  EXPECT_EQ(logs.count(limit_tier_log_line("WARNING WSOLVANE0057", "PID controller did not return a valid output.")),
            1);
}

TEST_F(LimitTierLppTest, InverterWithoutAnyLimitIsReportedOnceAndTheNextTakesTheCut) {
  fx.remove("a", "powerLimitProducer");
  pvs({pv_entry("a", 10, true), pv_entry("a2", 5, true), pv_entry("b", 4.5, false)});
  const std::string error = limit_tier_log_line(
      "ERROR ESOLVANE0078",
      "PV a has neither an export limit nor a powerLimitProducer state: its production cannot be limited.");
  lpp_step(10450.0);
  EXPECT_EQ(limit("a"), std::nullopt);
  EXPECT_EQ(limit("a2"), 4950.0);
  // Its limit above its 3000 W: lowered from there.
  lpp_step(10450.0);
  EXPECT_EQ(limit("a2"), 2950.0);
  EXPECT_EQ(logs.count(error), 1);
}

// A production limit standing when the pass begins is met in its first step:
// the inverter's limit starts where it stands, at most the value shown while
// its switch reads on and never above its output; what the export leaves over
// the allowed export is cut at once, and the step moves it on in the same
// cycle. A limit that starts later keeps the step's pace from the inverter's
// highest production.
TEST(LimitTierLppStanding, AStandingLimitStartsWhereTheInverterShowsIt) {
  struct Case {
    const char* name;
    bool standing;  // active at the tier's first step, else from its second
    bool switched_on;
    double grid_export;  // allowed 4950 W: output 0.05 x (4950 - export)
    OptW after;
  };
  for (const Case& c : {Case{"standing, held", true, true, 4950.0, 2500.0},
                        Case{"standing, room: raised by the step", true, true, 2950.0, 2600.0},
                        Case{"standing, too much: cut at once, then the step", true, true, 6950.0, 400.0},
                        Case{"standing, its limit switched off: at its output", true, false, 6950.0, 400.0},
                        Case{"standing, switched off, room: at its output", true, false, 2950.0, 2600.0},
                        Case{"starting later", false, true, 6950.0, 9900.0},
                        Case{"starting later, held", false, true, 4950.0, 10000.0}}) {
    SCOPED_TRACE(c.name);
    LimitTierFixture fx({{DeviceKind::PV,
                          "p",
                          {{"currentPower", -2500.0},
                           {"activateLpp", c.switched_on},
                           {"powerLimitProducer", 2500.0, 0.0, 10000.0}},
                          {"limitableproducer"}}});
    fx.configure("get_pv_configs", "pvConfigurations", Json::array({pv_entry("p", 10, true)}));
    fx.lpp(c.standing, 5000.0);
    fx.set("ntp", "currentPower", -c.grid_export);
    fx.step();
    if (!c.standing) {
      EXPECT_EQ(fx.device<PV>("p").lpp_pv_limit, std::nullopt);
      fx.lpp(true, 5000.0);
      fx.step();
    }
    EXPECT_EQ(fx.device<PV>("p").lpp_pv_limit, c.after);
  }
}

// Beside an inverter that limits the export itself, the one limited by its
// production takes the cut at once: the other keeps its output to make up at
// once for what the house stops drawing after the start.
TEST(LimitTierLppStanding, AStandingLimitIsCutFromTheInvertersThatDoNotFollowTheHouse) {
  struct Case {
    const char* name;
    double grid_export;  // allowed 4950 W
    OptW after;
  };
  for (const Case& c : {Case{"2000 W over: cut at once, then the step", 6950.0, 400.0},
                        Case{"more than it makes: to nothing, the other gives the rest", 9950.0, 0.0}}) {
    SCOPED_TRACE(c.name);
    LimitTierFixture fx({{DeviceKind::PV, "h", {{"currentPower", -3000.0}}, {"limitgridexport"}},
                         {DeviceKind::PV,
                          "p",
                          {{"currentPower", -2500.0},
                           {"activateLpp", true},
                           {"powerLimitProducer", 2500.0, 0.0, 10000.0}},
                          {"limitableproducer"}}});
    fx.configure("get_pv_configs", "pvConfigurations",
                 Json::array({pv_entry("h", 5, true), pv_entry("p", 10, true)}));
    fx.lpp(true, 5000.0);
    fx.set("ntp", "currentPower", -c.grid_export);
    fx.step();
    EXPECT_EQ(fx.device<PV>("p").lpp_pv_limit, c.after);
    EXPECT_EQ(fx.device<PV>("h").lpp_pv_limit, 4950.0);
  }
}

}  // namespace
}  // namespace solvane
