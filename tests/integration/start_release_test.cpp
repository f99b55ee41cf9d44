// solvaned -n against the house simulator at the edges of a run: a configured
// thing missing at the start is waited for without a device write while
// nymea may be starting, then left out (a grid limit waits for nothing), and
// taken in once listed; a release that nymea refuses stays noted until one
// goes through (retried with back-off, also while a plugin still loads), what
// a run left forced is released by the next start against the same nymea under
// any name or a new uuid (also one that goes back and forth) and by no other,
// also for a thing nymea lists only later and from a file holding a note
// twice, a second daemon on one house is refused, and PV-optimised charging
// waits for the optimizer's plan.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_fakes.hpp"
#include "integration/limit_invariants.hpp"
#include "integration/solvaned_harness.hpp"
#include "support/scoped_time_zone.hpp"

namespace solvane {
namespace {

using integration::DaemonProcess;
using integration::eventually;
using integration::Json;

constexpr const char* kWaiting = "solvane ERROR - Configured thing not available in nymea: ";

// Lines at warning level or above: what the daemon says by default.
std::vector<std::string> default_level_lines(DaemonProcess& daemon) {
  std::vector<std::string> lines;
  for (const auto& line : daemon.log()) {
    if (line.find(" WARNING ") != std::string::npos || line.find(" ERROR ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

class StartReleaseTest : public integration::SolvanedTest {
 protected:
  // Members: the tests compile in batches, where names at file level clash
  // with other files' (kRod, kChargePoint).
  static constexpr const char* kControlBox = "Grid operator control box";
  static constexpr const char* kBattery = "Home battery";
  static constexpr const char* kRod = "Heating rod";
  static constexpr const char* kChargePoint = "Charge point";

  // Two more looks for the missing thing than have been made: the daemon has
  // waited through at least one 5 s pause.
  bool looked_again() {
    const auto looks = sim->calls("Integrations.GetThings");
    return eventually([&] { return sim->calls("Integrations.GetThings") >= looks + 2; });
  }
  std::size_t record_writes() const { return sim->record_writes().size(); }
  // The daemon runs again: it publishes its state (at the latest with its
  // next heartbeat).
  bool publishes_again() {
    const auto published = sim->calls("Hems.SetSolvaneState");
    return eventually([&] { return sim->calls("Hems.SetSolvaneState") > published; });
  }
};

// Waiting for a missing control box or battery while nymea may still be
// starting: no write to any device or record, and nothing but the waiting
// line; the run begins once the thing is there.
TEST_F(StartReleaseTest, AMissingThingIsWaitedForWithoutAWriteAndWithOneLine) {
  for (const char* missing : {kControlBox, kBattery}) {
    SCOPED_TRACE(missing);
    const Json thing = integration::example_thing(missing);
    sim->remove_thing(missing);
    sim->clear_actions();
    sim->clear_record_writes();
    auto daemon = start({"-v"});
    ASSERT_TRUE(daemon->wait_for_text(kWaiting)) << daemon->log_text();
    ASSERT_TRUE(looked_again()) << daemon->log_text();
    EXPECT_TRUE(sim->actions().empty());
    EXPECT_EQ(record_writes(), 0u);
    const auto said = default_level_lines(*daemon);
    ASSERT_EQ(said.size(), 1u) << daemon->log_text();
    EXPECT_EQ(said[0].rfind(kWaiting, 0), 0u);
    // The pass is not built again at every look.
    EXPECT_EQ(daemon->count("Connection to nymea sucessful."), 1);
    EXPECT_EQ(daemon->count("solvane INFO - Use cases: "), 1);

    sim->add_thing(thing);
    EXPECT_TRUE(publishes_again()) << daemon->log_text();
    EXPECT_EQ(daemon->count("solvane ERROR - Ended after "), 1) << daemon->log_text();
    EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
  }
}

// The control box goes while the daemon runs, no limit standing: the pass
// ends, and the next steers the house without it at once, not after a wait
// (nymea is not starting); once back it is taken in as a device added.
TEST_F(StartReleaseTest, AControlBoxGoneFromARunningDaemonIsNotWaitedFor) {
  const Json box = integration::example_thing(kControlBox);
  auto daemon = start({"-v"});
  ASSERT_TRUE(running()) << daemon->log_text();
  sim->remove_thing(kControlBox);
  ASSERT_TRUE(daemon->wait_for_text("Error updating devices. Exiting.")) << daemon->log_text();
  const std::size_t gone = cycles();
  // The pass's set-up looks at the things three times before its first cycle.
  EXPECT_TRUE(within_cycles(8, [&] { return daemon->count("The house is steered without it until nymea lists it.") > 0; }))
      << daemon->log_text();
  EXPECT_TRUE(publishes_again()) << daemon->log_text();
  EXPECT_EQ(daemon->count("Waiting for it..."), 0) << daemon->log_text();
  EXPECT_GT(cycles(), gone);

  sim->add_thing(box);
  EXPECT_TRUE(daemon->wait_for_text("it is taken in as a device added.")) << daemon->log_text();
  EXPECT_TRUE(daemon->wait_for_text("solvane ERROR - Ended after ")) << daemon->log_text();
  EXPECT_TRUE(publishes_again()) << daemon->log_text();
  EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
}

// A configured thing nymea does not list holds no grid limit back. Night, the
// charger charging 16 A x 3 by its owner, the heat pump at High, a
// consumption limit of 1000 W standing, the pool pump's thing gone from
// nymea while the configuration still names it: past the grace the house is
// steered without it, within the limit's invariants (limit_invariants.hpp),
// and nothing is written to it; nymea sees ERROR. Back, it is taken in as a
// device added by a new pass. The control box gone while its limit stands:
// the pass goes on without it, and the limit holds.
TEST_F(StartReleaseTest, APoolPumpNymeaDoesNotListHoldsNoGridLimitBack) {
  const testing::ScopedTimeZone berlin("Europe/Berlin");
  const char* const kPool = "Pool pump";
  const char* const kPump = "Heat pump";
  constexpr double kLimit = 1000.0;  // W
  const Json pool = integration::example_thing(kPool);
  const std::string pool_id = pool["id"];
  sim->set_state(kBattery, "batteryLevel", 0);
  charger_charging_by_owner();
  sim->set_state(kPump, "sgReadyMode", "High", false);
  sim->set_state(kControlBox, "lpcValue", kLimit);
  sim->set_state(kControlBox, "isLpcActive", true);
  sim->remove_thing(kPool);
  set_summer_hour(22);

  const auto draw = [&] { return integration::controllable_draw(*sim); };
  constexpr double kMost = kLimit * 0.99 + integration::LimitInvariants::kSlack;  // W
  const auto within = [&] { return draw() <= kMost; };
  integration::LimitWatch watch(*sim);
  watch.steers(kPump, 600.0);           // at night its steering asks for Low
  watch.steers_once(kChargePoint, 0.0);  // the start switches it off, reading its configuration
  struct Seen {
    double at;  // s since the start
    double draw;
  };
  std::vector<Seen> seen;
  const auto since = std::chrono::steady_clock::now();
  const auto look = [&] {
    seen.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count(), draw()});
  };
  const auto report = [&](const char* what, double from, double to) {
    double low = 1e9, high = 0.0, sum = 0.0, over = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].at < from || seen[i].at > to) continue;
      low = std::min(low, seen[i].draw);
      high = std::max(high, seen[i].draw);
      sum += seen[i].draw;
      ++n;
      if (seen[i].draw > kMost && i + 1 < seen.size()) over += seen[i + 1].at - seen[i].at;
    }
    std::printf("[ measured ] %s: the controllable devices draw %.0f..%.0f W, mean %.0f W, over the %.0f W limit's aim "
                "for %.1f s of %.0f s\n",
                what, low, high, n > 0 ? sum / static_cast<double>(n) : 0.0, kLimit, over, to - from);
  };

  watch.start();
  auto daemon = start({"-v"});
  // Cut within the grace's four looks and the set-up's few reads.
  const bool cut = within_cycles(16, [&] {
    look();
    return within();
  });
  EXPECT_TRUE(cut) << daemon->log_text();
  watch.judge();
  // The first 40 s, at the daemon's pace: within the limit once cut.
  EXPECT_TRUE(while_cycling([&] {
    look();
    return seen.back().at >= 40.0 && (cycles() >= 80 || !cut);
  }));
  report("the pool pump's thing gone, from the start", 0.0, 40.0);
  if (!cut) return;
  // A lasting condition: said at once, then at most once a minute while it
  // lasts, so a slow machine's longer run may say it again.
  const long steered_without =
      daemon->count("Configured thing not available in nymea: {'nymea_thing_class_id': None, 'nymea_thing_id': '" +
                    pool_id + "', 'type': 'Switch'}. The house is steered without it until nymea lists it.");
  const double run_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  EXPECT_GE(steered_without, 1) << daemon->log_text();
  EXPECT_LE(steered_without, 1 + static_cast<long>(run_for / 60.0)) << run_for << " s\n" << daemon->log_text();
  const auto state = sim->record("solvaneState");
  EXPECT_NE(state.value("currentState", "").find("\"operating_state\": 80"), std::string::npos) << state.dump();
  const auto to_pool = [&] {
    const auto actions = sim->actions();
    return std::count_if(actions.begin(), actions.end(),
                         [&](const house_sim::ActionRecord& a) { return a.thing_id == pool_id; });
  };
  EXPECT_EQ(to_pool(), 0);

  // Back: taken in by a new pass, which meets the limit again.
  const double back_at = seen.back().at;
  const std::string limit_line = "Consumption limit of 1000 W active";
  const std::size_t limit_lines = static_cast<std::size_t>(daemon->count(limit_line));
  // The pass ends and a new one starts: judged from its first cycle.
  watch.stop();
  sim->add_thing(pool);
  ASSERT_TRUE(while_cycling([&] {
    look();
    return daemon->count("solvane ERROR - Ended after ") > 0;
  })) << daemon->log_text();
  watch.start();
  EXPECT_EQ(daemon->count("it is taken in as a device added."), 1) << daemon->log_text();
  const std::size_t taken_in = cycles();
  // The new pass's own cycles, which know the limit: its set-up lists the
  // things too.
  EXPECT_TRUE(while_cycling([&] {
    look();
    return within() && cycles() >= taken_in + 4 && static_cast<std::size_t>(daemon->count(limit_line)) > limit_lines;
  })) << daemon->log_text();
  watch.judge();
  report("the pool pump back, over the new pass's start", back_at, seen.back().at);

  // The control box gone while its limit stands: a new pass would not know
  // the limit; this one goes on without the box, and the limit holds.
  const std::size_t ended = static_cast<std::size_t>(daemon->count("Error updating devices. Exiting."));
  sim->remove_thing(kControlBox);
  EXPECT_TRUE(daemon->wait_for_text("while a grid operator's limit stands: the house is steered without it.")) << daemon->log_text();
  const std::size_t gone = cycles();
  EXPECT_TRUE(while_cycling([&] {
    look();
    return cycles() >= gone + 10;
  }));
  EXPECT_EQ(static_cast<std::size_t>(daemon->count("Error updating devices. Exiting.")), ended) << daemon->log_text();
  EXPECT_EQ(daemon->count("Trying to reconnect to nymea..."), 1) << daemon->log_text();  // the take-in
  watch.stop();
  EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
  const std::string broken = watch.verdict();
  EXPECT_EQ(broken, "") << daemon->log_text();
}

// Battery forced by price and the heating rod under external control, as in
// the stop tests; nymea then refuses every write for a while.
class StartReleaseRefusalTest : public StartReleaseTest {
 protected:
  StartReleaseRefusalTest() { force_battery_by_price(); }
  bool released() {
    return sim->state(kBattery, "enableForcePower") == false && sim->state(kRod, "activateControlConsumer") == false;
  }
  void refuse_writes(const char* error = "ThingErrorHardwareNotAvailable") {
    house_sim::Fault refusal;
    refusal.kind = house_sim::FaultKind::ThingError;
    refusal.method = "Integrations.ExecuteAction";
    refusal.count = 0;
    refusal.error = error;
    sim->inject_fault(refusal);
  }
  // The refusal warnings for the battery's forced power and the rod's control
  // (the only such states of the house), whether they name the thing by its
  // label (a controller manages it) or by its id.
  static long refusals(DaemonProcess& daemon) {
    return daemon.count("nymea refused to release enableForcePower of ") +
           daemon.count("nymea refused to release activateControlConsumer of ");
  }
  std::size_t battery_releases_tried() const {
    const auto actions = sim->actions();
    return static_cast<std::size_t>(std::count_if(actions.begin(), actions.end(), [](const auto& a) {
      return a.thing_name == kBattery && a.state_name == "enableForcePower";
    }));
  }
  // The use cases without battery and heating rod.
  Json neither() const {
    Json fewer = Json::array();
    for (const auto& use_case : sim->record("availableUseCases")) {
      if (use_case != "HemsUseCaseBattery" && use_case != "HemsUseCaseHeatingRod") fewer.push_back(use_case);
    }
    return fewer;
  }
  // The next run manages neither.
  void manage_neither() { sim->set_record("availableUseCases", neither()); }
  // nymea at the same address answers under `uuid` (reinstalled, or a backup
  // restored), managing neither, its battery and rod forced as the last run
  // left them: a daemon runs on it until it has looked at the house six
  // times, `check` looks at both, and the daemon stops.
  void run_on_another_nymea(const Json& uuid,
                            const std::function<void(DaemonProcess&, house_sim::Simulator&)>& check) {
    Json house = integration::example_house();
    house["uuid"] = uuid;
    auto other = house_sim::Simulator::load_text(house.dump(), "another nymea");
    other->set_record("availableUseCases", neither());
    other->set_state(kBattery, "enableForcePower", true);
    other->set_state(kRod, "activateControlConsumer", true);
    server.stop();
    {
      house_sim::Server other_server(*other);
      other_server.start(port);
      auto daemon = start({"-v"});
      const auto looks = other->calls("Integrations.GetThings");
      EXPECT_TRUE(eventually([&] { return other->calls("Integrations.GetThings") >= looks + 6; })) << daemon->log_text();
      check(*daemon, *other);
      EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
    }
    server.start(port);
  }
};

// Stopped while nymea refused the release, or crashed: the notes stay, the
// next start tries them every cycle while nymea refuses, with one warning
// each, and releases both once nymea takes writes again.
TEST_F(StartReleaseRefusalTest, ARefusedReleaseStaysNotedUntilNymeaTakesIt) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "SIGKILL" : "SIGTERM");
    auto first = start({"-v"});
    ASSERT_TRUE(eventually([&] { return forced(); })) << first->log_text();
    if (crash) {
      first->signal(SIGKILL);
      ASSERT_EQ(first->wait_exit(), 128 + SIGKILL);
      refuse_writes();
    } else {
      refuse_writes();
      first->signal(SIGTERM);
      ASSERT_EQ(first->wait_exit(), 0) << first->log_text();
      EXPECT_EQ(refusals(*first), 2) << first->log_text();
      EXPECT_EQ(first->count("Released "), 0) << first->log_text();
      EXPECT_EQ(first->count("device state(s) stay noted"), 1) << first->log_text();
    }
    ASSERT_TRUE(forced());

    const Json use_cases = sim->record("availableUseCases");
    manage_neither();
    auto next = start({"-v"});
    ASSERT_TRUE(eventually([&] { return refusals(*next) == 2; })) << next->log_text();
    // Tried again after 1, 2, 4, 8 and then every 10 s (no controller writes
    // the battery now), not at every cycle; said once.
    const auto tried = battery_releases_tried();
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(cycles_ended(cycles(), 30)) << next->log_text();
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const auto tries = battery_releases_tried() - tried;
    EXPECT_GE(tries, 2u) << next->log_text();
    EXPECT_LE(static_cast<double>(tries), 6 + window / 10) << window << " s\n" << next->log_text();
    EXPECT_EQ(refusals(*next), 2) << next->log_text();
    EXPECT_TRUE(forced());

    sim->clear_faults();
    ASSERT_TRUE(eventually([&] { return released(); })) << next->log_text();
    EXPECT_TRUE(next->wait_for_text("left forced by an earlier run that no longer manages it", 2)) << next->log_text();
    EXPECT_EQ(next->stop(), 0) << next->log_text();
    sim->set_record("availableUseCases", use_cases);
  }
}

// What a crashed run left forced is noted under the nymea server's own uuid:
// the next start releases it whatever host name it reaches that server by.
TEST_F(StartReleaseRefusalTest, OneNymeaUnderAnyHostNameIsOneHouse) {
  serve();
  auto first = launch({"-n", "-H", "ws://localhost", "-P", std::to_string(port), "-v"});
  ASSERT_TRUE(eventually([&] { return forced(); })) << first->log_text();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait_exit(), 128 + SIGKILL);

  manage_neither();
  auto next = start({"-v"});  // as ws://127.0.0.1
  ASSERT_TRUE(eventually([&] { return released(); })) << next->log_text();
  EXPECT_TRUE(next->wait_for_text("left forced by an earlier run that no longer manages it", 2)) << next->log_text();
  EXPECT_EQ(next->stop(), 0) << next->log_text();
}

// nymea at the same address under another uuid (reinstalled, its settings
// reset, its things kept; or a box replaced by one restored from it) is the
// same house: what the run before left forced moves to the new uuid's memory,
// said in one line, and is released there. A uuid that goes back and forth
// (an older backup restored, then the newer one again) loses nothing: the
// second time round it moves again, and no file is deleted.
TEST_F(StartReleaseRefusalTest, TheNotesFollowAUuidThatGoesBackAndForth) {
  const Json uuid_b = "{0e4c7f7e-2f0b-4a44-9a51-3a8f6c1d2b10}";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // As the last run under B left the house.
    sim->set_state(kBattery, "enableForcePower", false);
    sim->set_state(kRod, "activateControlConsumer", false);
    auto under_a = start({"-v"});
    ASSERT_TRUE(eventually([&] { return forced(); })) << under_a->log_text();
    under_a->signal(SIGKILL);
    ASSERT_EQ(under_a->wait_exit(), 128 + SIGKILL);
    run_on_another_nymea(uuid_b, [](DaemonProcess& under_b, house_sim::Simulator& other) {
      EXPECT_EQ(other.state(kBattery, "enableForcePower"), false);
      EXPECT_EQ(other.state(kRod, "activateControlConsumer"), false);
      EXPECT_EQ(under_b.count("Moved 2 note(s) of this house from "), 1) << under_b.log_text();
      EXPECT_EQ(under_b.count("left forced by an earlier run"), 2) << under_b.log_text();
    });
  }
  long set_aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / ".local/state/solvane")) {
    set_aside += entry.path().filename().string().find(".json.set-aside-") != std::string::npos;
  }
  EXPECT_EQ(set_aside, 2);  // A's file, once each round
}

// nymea at the same address that names no uuid is told apart by nothing: it
// gets nothing of the house before, and that house, back, releases it all
// from its own memory, left as it was.
TEST_F(StartReleaseRefusalTest, ANymeaWithoutAUuidGetsNoNotesOfAnother) {
  auto first = start({"-v"});
  ASSERT_TRUE(eventually([&] { return forced(); })) << first->log_text();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait_exit(), 128 + SIGKILL);
  run_on_another_nymea(nullptr, [](DaemonProcess& daemon, house_sim::Simulator& other) {
    const auto actions = other.actions();
    EXPECT_TRUE(std::none_of(actions.begin(), actions.end(),
                             [](const auto& a) { return a.thing_name == kBattery || a.thing_name == kRod; }));
    EXPECT_EQ(daemon.count("note(s) of this house from "), 0) << daemon.log_text();
  });

  manage_neither();
  auto back = start({"-v"});
  ASSERT_TRUE(eventually([&] { return released(); })) << back->log_text();
  EXPECT_TRUE(back->wait_for_text("left forced by an earlier run that no longer manages it", 2)) << back->log_text();
  EXPECT_EQ(back->count("note(s) of this house from "), 0) << back->log_text();
  EXPECT_EQ(back->stop(), 0) << back->log_text();
}

// A battery whose plugin nymea loads only after the start: its note waits,
// named at the start, and the battery is released once nymea lists it.
TEST_F(StartReleaseRefusalTest, ANoteWaitsUntilNymeaListsItsThing) {
  auto first = start({"-v"});
  ASSERT_TRUE(eventually([&] { return forced(); })) << first->log_text();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait_exit(), 128 + SIGKILL);

  manage_neither();
  Json battery = integration::example_thing(kBattery);
  battery["states"]["enableForcePower"] = true;  // as the crashed run left it
  sim->remove_thing(kBattery);
  Json batteries = sim->record("batteryConfigurations");
  sim->set_record("batteryConfigurations", Json::array());
  auto next = start({"-v"});
  ASSERT_TRUE(next->wait_for_text("1 state(s) noted in the house memory wait for things that nymea does not list "
                                  "now: enableForcePower of thing {8d826e5b-"))
      << next->log_text();
  EXPECT_TRUE(eventually([&] { return sim->state(kRod, "activateControlConsumer") == false; })) << next->log_text();
  ASSERT_TRUE(wait_cycles(4)) << next->log_text();

  sim->add_thing(battery);
  ASSERT_TRUE(eventually([&] { return !battery_forced(); })) << next->log_text();
  EXPECT_TRUE(next->wait_for_text("Released enableForcePower of thing {8d826e5b-")) << next->log_text();
  EXPECT_EQ(next->stop(), 0) << next->log_text();
  sim->set_record("batteryConfigurations", batteries);
}

// A house file holding a note twice (edited by hand, restored from a
// backup), the copy having waited for its thing: the next start neither
// crashes nor keeps the battery forced, and says so in one line.
TEST_F(StartReleaseRefusalTest, ANoteNotedTwiceNeitherCrashesTheDaemonNorKeepsTheDeviceForced) {
  auto first = start({"-v"});
  ASSERT_TRUE(eventually([&] { return forced(); })) << first->log_text();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait_exit(), 128 + SIGKILL);

  const std::string path = house_file();
  ASSERT_FALSE(path.empty());
  Json memory = Json::parse(std::ifstream(path));
  for (Json note : Json(memory["notes"])) {
    note["unlistedFor"] = 60;
    memory["notes"].push_back(note);
  }
  std::ofstream(path) << memory.dump();
  manage_neither();
  auto next = start({"-v"});
  ASSERT_TRUE(eventually([&] { return released(); })) << next->log_text();
  EXPECT_EQ(next->count(" more than once: the first note of each is kept."), 1) << next->log_text();
  EXPECT_EQ(next->stop(), 0) << next->log_text();
}

// Two daemons on one house (one state directory, one nymea): the second is
// refused at its start with status 2 and a line naming the house file; the
// first runs on.
TEST_F(StartReleaseTest, ASecondDaemonOnTheSameHouseIsRefused) {
  auto first = start({"-v"});
  ASSERT_TRUE(running()) << first->log_text();
  // The line names the house memory file, which the first daemon writes
  // once it has forced a device.
  ASSERT_TRUE(eventually([&] { return !house_file().empty(); })) << first->log_text();
  auto second = start({});
  EXPECT_EQ(second->wait_exit(), 2) << second->log_text();
  EXPECT_EQ(second->count("solvane ERROR - Another running solvaned holds the house memory file " + house_file() +
                          " (its lock " + house_file() + ".lock): one daemon per house memory file."),
            1)
      << second->log_text();
  // What to do when they steer two servers of one uuid (the whole line: the ledger's unit test).
  EXPECT_EQ(second->count("by setting XDG_STATE_HOME (the state directory is $XDG_STATE_HOME/solvane). Exiting."), 1)
      << second->log_text();
  EXPECT_TRUE(publishes_again()) << first->log_text();
  EXPECT_EQ(first->stop(), 0) << first->log_text();
}

// Right after nymea's start a plugin that has not loaded its actions yet
// answers that it cannot write the state: the note stays and is tried again,
// and the battery is released once the plugin takes writes.
TEST_F(StartReleaseRefusalTest, APluginStillLoadingDropsNoNote) {
  auto first = start({"-v"});
  ASSERT_TRUE(eventually([&] { return forced(); })) << first->log_text();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait_exit(), 128 + SIGKILL);

  refuse_writes("ThingErrorActionTypeNotFound");
  manage_neither();
  auto next = start({"-v"});
  ASSERT_TRUE(next->wait_for_text("nymea refused to release enableForcePower of thing {8d826e5b-")) << next->log_text();
  ASSERT_TRUE(wait_cycles(6)) << next->log_text();
  EXPECT_TRUE(forced());
  sim->clear_faults();
  ASSERT_TRUE(eventually([&] { return released(); })) << next->log_text();
  EXPECT_EQ(next->count("Dropped"), 0) << next->log_text();
  EXPECT_EQ(next->stop(), 0) << next->log_text();
}

// PV-optimised charging with the optimizer's services working, stalled or
// answering 500: the charger is neither switched on nor given a current
// before the optimizer's plan is handed over, and the wait says nothing by
// default until a run failed; then warning 43, once.
TEST_F(StartReleaseTest, PvOptimisedChargingWaitsForTheOptimizersPlanWhateverTheServiceDoes) {
  const auto fakes = fake_optimizer_services();
  Json charging = sim->record("chargingConfigurations");
  charging[0]["optimizationMode"] = 1;  // PV-optimised: the optimizer builds its schedule
  sim->set_record("chargingConfigurations", charging);
  const auto first_line = [](DaemonProcess& daemon, const char* text) {
    const auto log = daemon.log();
    const auto found = std::find_if(log.begin(), log.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    return found - log.begin();
  };

  enum class Service { Working, Stalled, Failing };
  for (const Service service : {Service::Working, Service::Stalled, Service::Failing}) {
    SCOPED_TRACE(service == Service::Working ? "working" : service == Service::Stalled ? "stalled" : "failing");
    if (service == Service::Stalled) fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Stall).with_count(0));
    if (service == Service::Failing) fakes->inject_fault(house_sim::HttpFault(house_sim::HttpFaultKind::Status).with_count(0));
    sim->clear_actions();
    auto daemon = start({"-v"});
    ASSERT_TRUE(running()) << daemon->log_text();
    ASSERT_TRUE(wait_cycles(20)) << daemon->log_text();
    if (service == Service::Working) {
      ASSERT_TRUE(daemon->wait_for_text("Applied new schedule covering")) << daemon->log_text();
      // Whatever the charge point does, it does on the plan.
      const auto applied = first_line(*daemon, "Applied new schedule covering");
      EXPECT_GE(first_line(*daemon, "Charging started. Enabling controller"), applied) << daemon->log_text();
      EXPECT_GE(first_line(*daemon, ": charges at up to "), applied) << daemon->log_text();
      EXPECT_EQ(daemon->count("WSOLVANE0043"), 0) << daemon->log_text();
    } else {
      const auto actions = sim->actions();
      EXPECT_FALSE(std::any_of(actions.begin(), actions.end(), [](const auto& a) {
        return a.thing_name == kChargePoint && (a.state_name != "power" || a.value == true);
      })) << daemon->log_text();
      EXPECT_EQ(daemon->count("WSOLVANE0043"), service == Service::Failing ? 1 : 0) << daemon->log_text();
      EXPECT_EQ(daemon->count("Applied new schedule covering"), 0) << daemon->log_text();
    }
    EXPECT_EQ(daemon->count("Using default chargepoint schedule."), 0) << daemon->log_text();
    EXPECT_EQ(daemon->stop(), 0) << daemon->log_text();
    fakes->clear_faults();
  }
  fakes->stop();
}

}  // namespace
}  // namespace solvane
