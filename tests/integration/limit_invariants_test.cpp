// The checker of what a consumption limit must hold, on short made-up
// histories of the example house: each invariant catches its fault and lets
// the legitimate neighbour of that fault pass.
#include "integration/limit_invariants.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace solvane::integration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

enum Draw : std::size_t { kBat, kRod, kHp, kCp };

// A house under a consumption limit of 4200 W (aim 4158 W) at night, the heat
// pump at Low: the daemon's run started and judged; each cycle is sampled
// at its start and once more after its writes.
struct LimitHistory {
  LimitHistory() {
    checker.add(LimitMark{LimitMarkKind::Start, time, cycle});
    sample();
    checker.add(LimitMark{LimitMarkKind::Judge, time, cycle});
  }
  void sample() { checker.add(LimitSample{time, cycle, limit, 0, 0, draw, level, 3}); }
  // A write nymea took, at once in the draws where `watts` is given.
  void write(const std::string& thing, const std::string& state, const nlohmann::ordered_json& value,
             std::optional<double> watts = std::nullopt) {
    checker.add(LimitWrite{time, thing, state, value, true});
    if (!watts) return;
    const std::size_t d = thing == "Home battery" ? kBat
                          : thing == "Heating rod" ? kRod
                          : thing == "Heat pump"   ? kHp
                                                   : kCp;
    draw[d] = *watts;
    if (d == kHp && value.is_string()) level = value.get<std::string>();
  }
  // The next cycle: sampled as it begins, `writes` made, sampled again.
  void next(const std::function<void()>& writes = {}, double seconds = 0.5) {
    time += seconds;
    ++cycle;
    sample();
    if (writes) writes();
    time += 0.1;
    sample();
  }
  void cycles(int n, double seconds = 0.5) {
    for (int i = 0; i < n; ++i) next({}, seconds);
  }
  void mark(LimitMarkKind kind, const std::string& thing = "", std::optional<double> watts = std::nullopt) {
    checker.add(LimitMark{kind, time, cycle, watts, 5, thing});
  }
  // The faults whose text holds `kind`.
  std::vector<std::string> faults(const char* kind) const {
    std::vector<std::string> found;
    for (const auto& fault : checker.faults()) {
      if (fault.find(kind) != std::string::npos) found.push_back(fault);
    }
    return found;
  }

  LimitInvariants checker;
  double time = 1000;
  std::size_t cycle = 10;
  std::optional<double> limit = 4200.0;
  std::vector<double> draw = {0, 0, 600, 0};
  std::string level = "Low";
};

// Over the aim: one cycle to react; a declared pace closes a gap by 5 % a
// cycle; nothing counts before the first cycle is judged, or when the limit
// is gone.
TEST(LimitInvariants, AnExcessMayStandOneCycleOrTheDeclaredPace) {
  const struct {
    const char* name;
    std::function<void(LimitHistory&)> run;
    bool fault;
  } cases[] = {
      {"cut in the cycle that reads it",
       [](LimitHistory& h) {
         h.draw[kCp] = 4140;  // a session starts: 4740 W
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Off", 0.0); });
         h.cycles(3);
       },
       false},
      {"standing two cycles",
       [](LimitHistory& h) {
         h.draw[kCp] = 4140;
         h.cycles(2);
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Off", 0.0); });
       },
       true},
      {"within the slack",
       [](LimitHistory& h) {
         h.draw[kRod] = 3570;  // 4170 W
         h.cycles(4);
       },
       false},
      {"the limit tightened at the controller's pace",
       [](LimitHistory& h) {
         h.draw[kRod] = 3000;
         h.mark(LimitMarkKind::Pace);
         h.limit = 3000;  // 3600 W against 2970 W
         h.cycles(6);
         // Walked down to the aim, never below it.
         for (int i = 0; i < 20; ++i) {
           h.next([&] {
             const double walked = std::max(2370.0, h.draw[kRod] * 0.95);
             if (walked < h.draw[kRod]) h.write("Heating rod", "powerSetpointConsumer", walked, walked);
           });
         }
       },
       false},
      {"the limit tightened, never walked down",
       [](LimitHistory& h) {
         h.draw[kRod] = 3000;
         h.mark(LimitMarkKind::Pace);
         h.limit = 3000;
         h.cycles(30);
       },
       true},
      {"the limit tightened without a declared pace",
       [](LimitHistory& h) {
         h.draw[kRod] = 3000;
         h.limit = 3000;
         h.cycles(3);
       },
       true},
      {"over before the first cycle is judged, and after the limit ends",
       [](LimitHistory& h) {
         h.mark(LimitMarkKind::Stop);
         h.draw[kCp] = 11040;
         h.mark(LimitMarkKind::Start);
         h.cycles(4);
         h.next([&] { h.write("Charge point", "maxChargingCurrent", 5, 3450.0); });
         h.mark(LimitMarkKind::Judge);
         h.limit.reset();
         h.draw[kCp] = 11040;
         h.cycles(4);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitHistory h;
    c.run(h);
    EXPECT_THAT(h.faults("over the aim "), SizeIs(c.fault ? 1 : 0)) << ::testing::PrintToString(h.checker.faults());
  }
}

// A cut is needless where the device's draw still fitted, too deep where its
// next step up would have; a cut for another device's raise that fills the
// room, a move its own steering makes, and a cut while a draw is hidden from
// the daemon are none.
TEST(LimitInvariants, ACutNeitherNeedlessNorDeeperThanTheRoom) {
  // Under 3000 W (aim 2970 W) the rod at 2500 W and the pump at High: the
  // pump cut to Standard and the rod to `rod` W in one cycle.
  const auto rod_beside_pump_at_standard = [](double rod) {
    return [rod](LimitHistory& h) {
      h.limit = 3000;
      h.draw[kRod] = 2500;
      h.draw[kHp] = 3200;
      h.level = "High";
      h.next([&] {
        h.write("Heating rod", "powerSetpointConsumer", rod, rod);
        h.write("Heat pump", "sgReadyMode", "Standard", 1800.0);
      });
      h.cycles(2);
    };
  };
  const struct {
    const char* name;
    std::function<void(LimitHistory&)> run;
    const char* fault;  // nullptr: none
  } cases[] = {
      {"the pump cut for a charger kept off",
       [](LimitHistory& h) { h.next([&] { h.write("Heat pump", "sgReadyMode", "Off", 0.0); }); }, "needless cut "},
      {"the pump cut for the charger's raise to 6 A",
       [](LimitHistory& h) {
         h.next([&] {
           h.write("Heat pump", "sgReadyMode", "Off", 0.0);
           h.write("Charge point", "maxChargingCurrent", 6);
           h.write("Charge point", "power", true, 4140.0);
         });
       },
       nullptr},
      {"the rod cut to nothing beside the pump at Standard", rod_beside_pump_at_standard(0), "cut too deep "},
      {"the rod cut to the room the pump's step leaves", rod_beside_pump_at_standard(1170), nullptr},
      {"the charger paused where 6 A fitted",
       [](LimitHistory& h) {
         h.limit = 5000;  // aim 4950 W
         h.draw[kCp] = 11040;
         h.next([&] { h.write("Charge point", "power", false, 0.0); });
         h.cycles(2);
       },
       "cut too deep "},
      {"the pump to Low as its own steering asks",
       [](LimitHistory& h) {
         h.mark(LimitMarkKind::Steers, "Heat pump", 600.0);
         h.draw[kHp] = 3200;
         h.level = "High";
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Low", 600.0); });
       },
       nullptr},
      {"the charger off at the start as its steering asks, then off again",
       [](LimitHistory& h) {
         h.limit = 5000;  // aim 4950 W: 6 A fits beside the pump
         h.mark(LimitMarkKind::SteersOnce, "Charge point", 0.0);
         h.draw[kCp] = 11040;
         h.next([&] { h.write("Charge point", "power", false, 0.0); });
         h.next([&] { h.write("Charge point", "power", true, 4140.0); });
         h.next([&] { h.write("Charge point", "power", false, 0.0); });
         h.cycles(2);
       },
       "needless cut at 1.7 s "},
      {"the pump to Low, no steering declared",
       [](LimitHistory& h) {
         h.draw[kHp] = 3200;
         h.level = "High";
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Low", 600.0); });
       },
       "needless cut "},
      {"the pump cut while the charger's draw is hidden",
       [](LimitHistory& h) {
         h.mark(LimitMarkKind::Blind, "Charge point");
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Off", 0.0); });
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitHistory h;
    c.run(h);
    const auto faults = h.faults("cut ");
    if (c.fault == nullptr) {
      EXPECT_THAT(faults, IsEmpty());
    } else {
      EXPECT_THAT(faults, ElementsAre(HasSubstr(c.fault)));
    }
  }
}

// A relay on, off, on or a level down, up, down within 60 s of one run under
// a limit that stood throughout.
TEST(LimitInvariants, NoRelayOrLevelBackAndForthWithinAMinute) {
  const auto relay = [](LimitHistory& h, double seconds) {
    h.next([&] { h.write("Charge point", "power", true); });
    h.next([&] { h.write("Charge point", "power", true); }, seconds / 2);
    h.next([&] { h.write("Charge point", "power", false); });
    h.next([&] { h.write("Charge point", "power", true); }, seconds / 2);
  };
  const struct {
    const char* name;
    std::function<void(LimitHistory&)> run;
    bool fault;
  } cases[] = {
      {"the charger on, off, on in 30 s", [&](LimitHistory& h) { relay(h, 30); }, true},
      {"the charger on, off, on in 62 s", [&](LimitHistory& h) { relay(h, 62); }, false},
      {"the pump down, up, down in 20 s",
       [](LimitHistory& h) {
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Off"); });
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Low"); }, 10);
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Off"); }, 10);
       },
       true},
      {"the pump up, down, up",
       [](LimitHistory& h) {
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Standard"); });
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Low"); });
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Standard"); });
       },
       false},
      {"the limit ended in between",
       [](LimitHistory& h) {
         h.next([&] { h.write("Heating rod", "activateControlConsumer", true); });
         h.limit.reset();
         h.next([&] { h.write("Heating rod", "activateControlConsumer", false); });
         h.limit = 4200;
         h.next([&] { h.write("Heating rod", "activateControlConsumer", true); });
       },
       false},
      {"a stop and a start in between",
       [](LimitHistory& h) {
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Off"); });
         h.mark(LimitMarkKind::Stop);
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Low"); });
         h.mark(LimitMarkKind::Start);
         h.next([&] { h.write("Heat pump", "sgReadyMode", "Off"); });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitHistory h;
    c.run(h);
    EXPECT_THAT(h.faults("back and forth under the standing limit"), SizeIs(c.fault ? 1 : 0))
        << ::testing::PrintToString(h.checker.faults());
  }
}

// A device that draws nothing: at most two writes of its ceiling a minute;
// the write that starts it does not count.
TEST(LimitInvariants, ADeviceThatDrawsNothingGetsItsCeilingAtMostTwiceAMinute) {
  const struct {
    const char* name;
    int writes;
    double seconds;  // between them
    bool starts;     // the last one starts it
    bool fault;
  } cases[] = {
      {"every cycle", 5, 0.5, false, true},
      {"twice a minute", 4, 31, false, false},
      {"three times, the third its start", 3, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitHistory h;
    for (int i = 0; i < c.writes; ++i) {
      const bool start = c.starts && i + 1 == c.writes;
      const std::optional<double> draws = start ? std::optional(3500.0) : std::nullopt;
      h.next([&] { h.write("Home battery", "forcePower", 3500.0 - i * 100, draws); }, c.seconds);
    }
    h.cycles(2);
    const auto faults = h.faults("drew nothing and got");
    EXPECT_THAT(faults, SizeIs(c.fault ? 1 : 0)) << ::testing::PrintToString(h.checker.faults());
    if (c.fault && !faults.empty()) {
      EXPECT_THAT(faults[0], HasSubstr("Home battery drew nothing and got 5 writes"));
    }
  }
}

// A run under a limit that is never judged says so.
TEST(LimitInvariants, ARunNeverJudgedIsAFault) {
  LimitInvariants checker;
  checker.add(LimitMark{LimitMarkKind::Start, 1000, 10});
  checker.add(LimitSample{1000.5, 11, 4200.0, 0, 0, {0, 0, 600, 0}, "Low", 3});
  EXPECT_THAT(checker.faults(), ElementsAre(HasSubstr("no judge() mark")));
}

}  // namespace
}  // namespace solvane::integration
