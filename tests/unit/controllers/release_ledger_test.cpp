// The release ledger: notes kept in a private file per nymea server (named by
// its uuid, of bounded length, with a format) that changes only with them, a
// file it cannot trust counted as empty, one it must not read left alone, and
// the start-up release of what no controller manages, settled by nymea's
// answer, retried with back-off, and waiting for a thing nymea does not list;
// and every controller releasing what it forced by its note.
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/controllers/heat_pump_controller.hpp"
#include "solvane/controllers/heating_rod_controller.hpp"
#include "solvane/controllers/pv_controller.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/foundation/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeClock;
using testing::FakeNymeaClient;
using testing::LogCapture;
using testing::TempDir;
using Json = nlohmann::ordered_json;

const ReleaseNote kBatteryForced{"bat", "enableForcePower", {{"enableForcePower", "efp-id", false}}};
const ReleaseNote kRodControlled{"rod", "activateControlConsumer", {{"activateControlConsumer", "acc-id", false}}};
const ReleaseNote kLpcSet{"bat", "activateLpc", {{"powerLimitConsumer", "plc-id", 5000.0}, {"activateLpc", "lpc-id", false, true}}};
const ReleaseNote kHpRaised{"hp", "sgReadyMode", {{"sgReadyMode", "sgr-id", "Standard"}}};
const NymeaIdentity kNymea = NymeaIdentity::of(Json{{"uuid", "{6C0AD2B1-3C8B-4F0E-9B1E-2F5A7D0C9E41}"}}, "nymea.local:4444");

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string read_text(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The lines a default log level shows.
std::vector<std::string> said(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.rfind("DEBUG", 0) != 0) lines.push_back(line);
  }
  return lines;
}

const auto kUnmanaged = [](const ReleaseNote&) { return false; };
const auto kListed = [](const std::string&) { return true; };

TEST(ReleaseLedgerTest, NotesOutliveTheLedgerAndTheFileChangesOnlyWithThem) {
  TempDir dir;
  FakeClock clock;
  const std::string state = dir.file("state");  // the directory is made on the first note
  std::string path;
  {
    ReleaseLedger ledger(state, kNymea, clock);
    path = ledger.path();
    EXPECT_TRUE(ledger.notes().empty());
    ledger.note(kBatteryForced);
    ledger.note(kRodControlled);
    // Removed behind its back: only a change writes the file again.
    fs::remove(path);
    ledger.note(kBatteryForced);
    ledger.seen_released("rod", "sgReadyMode");
    EXPECT_FALSE(fs::exists(path));
    ledger.note(kLpcSet);
    ledger.seen_released("rod", "activateControlConsumer");
  }
  ReleaseLedger reread(state, kNymea, clock);
  EXPECT_THAT(reread.notes(), ElementsAre(kBatteryForced, kLpcSet));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // What a later version needs to read it knowingly, and whose it is.
  const Json json = Json::parse(read_text(path));
  EXPECT_EQ(json["format"], 1);
  EXPECT_EQ(json["nymea"], (Json{{"uuid", "6c0ad2b1-3c8b-4f0e-9b1e-2f5a7d0c9e41"}}));
  EXPECT_EQ(json["notes"][1]["release"][1],
            (Json{{"state", "activateLpc"}, {"stateTypeId", "lpc-id"}, {"value", false}, {"always", true}}));
}

// One nymea under any host name is one house, two are two; the host counts
// only for a server that names no uuid. Every file name is short and lies in
// the state directory, whatever the server sent or the host holds.
TEST(ReleaseLedgerTest, TheLedgerBelongsToTheNymeaServerItselfUnderAShortName) {
  struct Case {
    const char* name;
    Json hello;
    std::string host;
    int house;  // cases of one house share a file
  };
  const std::string long_host(240, 'h');
  const std::vector<Case> cases = {
      {"uuid, as localhost", {{"uuid", "{6c0ad2b1-3c8b-4f0e-9b1e-2f5a7d0c9e41}"}}, "localhost:4444", 1},
      {"the same, as 127.0.0.1", {{"uuid", "{6c0ad2b1-3c8b-4f0e-9b1e-2f5a7d0c9e41}"}}, "127.0.0.1:4444", 1},
      {"the same, without braces in capitals", {{"uuid", "6C0AD2B1-3C8B-4F0E-9B1E-2F5A7D0C9E41"}}, long_host + ":1", 1},
      {"another nymea at the same host", {{"uuid", "{0e4c7f7e-2f0b-4a44-9a51-3a8f6c1d2b10}"}}, "localhost:4444", 2},
      {"no uuid", Json::object(), "localhost:4444", 3},
      {"an empty uuid", {{"uuid", ""}}, "localhost:4444", 3},
      {"no uuid, other port", Json::object(), "localhost:4445", 4},
      {"no uuid, a 240-letter host", {{"version", "1.9"}}, long_host + ":4444", 5},
      {"a uuid that is no UUID", {{"uuid", "../../" + std::string(300, 'x')}}, "localhost:4444", 6},
      {"a uuid of another type", {{"uuid", 7}}, "localhost:4444", 3},
  };
  TempDir dir;
  FakeClock clock;
  std::map<int, std::string> paths;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseLedger ledger(dir.path().string(), NymeaIdentity::of(c.hello, c.host), clock);
    EXPECT_EQ(fs::path(ledger.path()).parent_path(), dir.path());
    EXPECT_LE(fs::path(ledger.path()).filename().string().size(), 50u) << ledger.path();
    const auto [known, first] = paths.emplace(c.house, ledger.path());
    EXPECT_EQ(known->second, ledger.path());
    if (first) {
      ledger.note(ReleaseNote{"bat", std::to_string(c.house), {{"enableForcePower", "efp-id", false}}});
    } else {
      ASSERT_EQ(ledger.notes().size(), 1u);  // what the other name noted
      EXPECT_EQ(ledger.notes()[0].state, std::to_string(c.house));
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}

TEST(ReleaseLedgerTest, AFileItCannotTrustCountsAsEmptyAndSaysWhy) {
  const auto ledger_text = [](const Json& notes) {
    return Json{{"format", 1}, {"nymea", {{"uuid", kNymea.uuid}}}, {"notes", notes}}.dump();
  };
  const std::string good = ledger_text(
      Json::parse(R"([{"thingId": "bat", "state": "x", "release": [{"state": "x", "stateTypeId": "s", "value": 1}]}])"));
  struct Case {
    const char* name;
    std::string content;
    fs::perms file_extra = fs::perms::none;
    fs::perms dir_extra = fs::perms::none;
    const char* why;
    bool replaced = true;  // by the next note
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"format\": ", {}, {}, "it is not JSON"},
      {"a bare list", R"([{"thingId": "bat", "state": "x", "release": []}])", {}, {}, "not a ledger with a format"},
      {"no release writes", ledger_text(Json::parse(R"([{"thingId": "bat", "state": "x", "release": []}])")), {}, {},
       "a note is not"},
      {"a write of an object",
       ledger_text(Json::parse(
           R"([{"thingId": "bat", "state": "x", "release": [{"state": "x", "stateTypeId": "s", "value": {}}]}])")),
       {}, {}, "a release write is not"},
      {"a write without its state",
       ledger_text(Json::parse(R"([{"thingId": "bat", "state": "x", "release": [{"stateTypeId": "s", "value": 1}]}])")),
       {}, {}, "a release write is not"},
      {"group-writable", good, fs::perms::group_write, {}, "is writable by group or others"},
      {"larger than 1 MiB", good + std::string(ReleaseLedger::kMaxFileSize, ' '), {}, {}, "is larger than 1 MiB"},
      {"in a directory others can write", good, {}, fs::perms::others_write, "is writable by group or others", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    const std::string state = dir.file("state");
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all | c.dir_extra);
    const std::string path = state + "/" + ReleaseLedger::file_name(kNymea);
    write_text(path, c.content);
    fs::permissions(path, c.file_extra, fs::perm_options::add);
    LogCapture log("solvane.controllers.release_ledger");
    ReleaseLedger ledger(state, kNymea, clock);
    EXPECT_TRUE(ledger.notes().empty());
    EXPECT_THAT(log.text(), HasSubstr("counts as empty")) << log.text();
    EXPECT_THAT(log.text(), HasSubstr(c.why)) << log.text();
    ledger.note(kRodControlled);
    if (c.replaced) {
      EXPECT_THAT(ReleaseLedger(state, kNymea, clock).notes(), ElementsAre(kRodControlled));
    } else {
      // Written nowhere others could swap it: the note lives for this run only.
      EXPECT_THAT(log.text(), HasSubstr("Cannot keep the release ledger")) << log.text();
      EXPECT_EQ(fs::file_size(path), c.content.size());
    }
  }
}

// A file of a format this version does not know, or of another nymea (a
// copied file), is refused knowingly: left as it is, never overwritten.
TEST(ReleaseLedgerTest, AFileOfAnotherFormatOrAnotherNymeaIsLeftAsItIs) {
  struct Case {
    const char* name;
    Json json;
    const char* why;
  };
  const Json notes = Json::parse(
      R"([{"thingId": "bat", "state": "x", "release": [{"state": "x", "stateTypeId": "s", "value": 1}], "later": 1}])");
  const std::vector<Case> cases = {
      {"a later format", {{"format", 2}, {"nymea", {{"uuid", kNymea.uuid}}}, {"notes", notes}}, "has format 2"},
      {"another nymea", {{"format", 1}, {"nymea", {{"host", "elsewhere:4444"}}}, {"notes", notes}},
       "belongs to another nymea server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    const std::string path = dir.path().string() + "/" + ReleaseLedger::file_name(kNymea);
    write_text(path, c.json.dump());
    LogCapture log("solvane.controllers.release_ledger");
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    EXPECT_THAT(log.text(), HasSubstr(c.why)) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("left as it is")) << log.text();
    ledger.note(kRodControlled);
    EXPECT_THAT(ledger.notes(), ElementsAre(kRodControlled));  // kept for this run
    EXPECT_EQ(read_text(path), c.json.dump());
  }
}

// What no controller manages is released at the start; a release counts only
// when nymea took every write of it.
TEST(ReleaseLedgerTest, UnmanagedNotesAreSettledByHowNymeaTookTheirRelease) {
  struct Case {
    const char* name;
    std::function<void(FakeNymeaClient&)> nymea;
    std::vector<std::string> writes;  // what goes out for the battery's two-write note
    bool kept;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"taken", [](FakeNymeaClient&) {}, {"plc-id 5000.0", "lpc-id false"}, false,
       "INFO - solvane.controllers.release_ledger Released activateLpc of thing bat, left forced by an earlier run that "
       "no longer manages it."},
      {"refused by the device",
       [](FakeNymeaClient& n) { n.refuse_actions("bat", "ThingErrorHardwareNotAvailable"); },
       {"plc-id 5000.0", "lpc-id false"}, true,
       "WARNING - solvane.controllers.release_ledger nymea refused to release activateLpc of thing bat: "
       "'ThingErrorHardwareNotAvailable'. It stays noted and is tried again."},
      // Listed at the last read, gone since: kept until nymea lists it again.
      {"a thing nymea no longer finds",
       [](FakeNymeaClient& n) { n.refuse_actions("bat", "ThingErrorThingNotFound"); },
       {"plc-id 5000.0", "lpc-id false"}, true,
       "WARNING - solvane.controllers.release_ledger nymea refused to release activateLpc of thing bat: "
       "'ThingErrorThingNotFound'. It stays noted and is tried again."},
      {"a state nymea cannot write",
       [](FakeNymeaClient& n) { n.refuse_actions("bat", "ThingErrorActionTypeNotFound"); }, {"plc-id 5000.0"}, false,
       "WARNING - solvane.controllers.release_ledger Dropped the note of activateLpc of thing bat: nymea cannot write "
       "that state of the thing ('ThingErrorActionTypeNotFound'), so there is nothing left to release."},
      {"nymea gone",
       [](FakeNymeaClient& n) { n.fail_next("execute_action", NymeaError("Not connected to nymea")); },
       {"plc-id 5000.0"}, true,
       "WARNING - solvane.controllers.release_ledger Could not release activateLpc of thing bat, left from an earlier "
       "run: Not connected to nymea. Tried again at the next start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    ledger.note(kLpcSet);
    ledger.note(kHpRaised);
    FakeNymeaClient nymea;
    nymea.set_apply_actions(false);
    c.nymea(nymea);
    LogCapture log("solvane.controllers.release_ledger");

    EXPECT_EQ(ledger.release_unmanaged(nymea, [](const ReleaseNote& note) { return note.thing_id == "hp"; }, kListed),
              c.kept ? 1u : 0u);
    std::vector<std::string> writes;
    for (const auto& call : nymea.calls_named("execute_action")) {
      EXPECT_EQ(call.args["thing_id"], "bat");  // the managed heat pump is left to its controller
      writes.push_back(call.args["state_type_id"].get<std::string>() + " " + call.args["value"].dump());
    }
    EXPECT_EQ(writes, c.writes);
    const std::vector<ReleaseNote> left = c.kept ? std::vector<ReleaseNote>{kLpcSet, kHpRaised}
                                                 : std::vector<ReleaseNote>{kHpRaised};
    EXPECT_EQ(ReleaseLedger(dir.path().string(), kNymea, clock).notes(), left);
    EXPECT_THAT(said(log), ElementsAre(c.line));
  }
}

// While nymea refuses, the release is tried after 1, 2, 4, 8 and then every
// 10 s, said when it starts and once a minute; the try after nymea takes
// writes again releases it, and the line that ends the refusal says so.
TEST(ReleaseLedgerTest, ARefusedReleaseIsRetriedWithBackOffAndItsEndSaysWhatHappened) {
  TempDir dir;
  FakeClock clock;
  ReleaseLedger ledger(dir.path().string(), kNymea, clock);
  ledger.note(kBatteryForced);
  FakeNymeaClient nymea;
  nymea.refuse_actions("", "ThingErrorHardwareNotAvailable");
  LogCapture log("solvane.controllers.release_ledger");
  std::vector<double> tries;  // seconds into the refusal
  for (int cycle = 0; cycle < 140; ++cycle) {  // 70 s of half-second cycles
    const auto before = nymea.calls_named("execute_action").size();
    EXPECT_EQ(ledger.release_unmanaged(nymea, kUnmanaged, kListed), 1u);
    if (nymea.calls_named("execute_action").size() > before) tries.push_back(cycle * 0.5);
    clock.advance(0.5);
  }
  EXPECT_THAT(tries, ElementsAre(0, 1, 3, 7, 15, 25, 35, 45, 55, 65));
  EXPECT_EQ(said(log).size(), 2u) << log.text();  // at the start and a minute later
  // nymea takes writes again at 70 s: released at the next try, 75 s.
  nymea.refuse_actions("", std::nullopt);
  for (int cycle = 0; cycle < 20; ++cycle) {
    ledger.release_unmanaged(nymea, kUnmanaged, kListed);
    clock.advance(0.5);
  }
  EXPECT_THAT(ledger.notes(), IsEmpty());
  const auto lines = said(log);
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_EQ(lines[2],
            "WARNING - solvane.controllers.release_ledger Ended after 75 s: nymea refused to release enableForcePower "
            "of thing bat: 'ThingErrorHardwareNotAvailable', 10 times. Released now.");
  EXPECT_EQ(lines[3], "INFO - solvane.controllers.release_ledger Released enableForcePower of thing bat, left "
                      "forced by an earlier run that no longer manages it.");
}

// A note whose thing nymea does not list (its plugin not loaded yet) waits,
// named in one line at the start, with no write; it is released once nymea
// lists the thing, and dropped only after a week of waiting, counted across
// runs.
TEST(ReleaseLedgerTest, ANoteWaitsForItsThingToBeListedAgain) {
  TempDir dir;
  FakeClock clock;
  FakeNymeaClient nymea;
  bool battery_listed = false;
  const auto listed = [&](const std::string& thing_id) { return thing_id != "bat" || battery_listed; };
  {
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    ledger.note(kBatteryForced);
    ledger.note(kRodControlled);
    ledger.note(kLpcSet);
    LogCapture log("solvane.controllers.release_ledger");
    EXPECT_EQ(ledger.release_unmanaged(nymea, kUnmanaged, listed), 2u);
    for (int cycle = 0; cycle < 20; ++cycle) {
      clock.advance(0.5);
      EXPECT_EQ(ledger.release_unmanaged(nymea, kUnmanaged, listed), 2u);
    }
    EXPECT_THAT(said(log),
                ElementsAre("INFO - solvane.controllers.release_ledger Released activateControlConsumer of thing rod, "
                            "left forced by an earlier run that no longer manages it.",
                            "WARNING - solvane.controllers.release_ledger 2 release note(s) wait for things that nymea "
                            "does not list now: enableForcePower of thing bat, activateLpc of thing bat. Each is "
                            "released once nymea lists its thing again, or dropped after 7 days."));
    EXPECT_EQ(nymea.calls_named("execute_action").size(), 1u);  // the rod's

    // Listed ten seconds after the start.
    battery_listed = true;
    log.clear();
    EXPECT_EQ(ledger.release_unmanaged(nymea, kUnmanaged, listed), 0u);
    EXPECT_THAT(ledger.notes(), IsEmpty());
    EXPECT_EQ(log.count("INFO - solvane.controllers.release_ledger Released enableForcePower of thing bat, left forced "
                        "by an earlier run that no longer manages it."),
              1);
  }

  // Never listed again: the waiting counts over runs, hours at a time.
  battery_listed = false;
  {
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    ledger.note(kBatteryForced);
    for (int hour = 0; hour < 100; ++hour) {
      ledger.release_unmanaged(nymea, kUnmanaged, listed);
      clock.advance(3600);
    }
  }
  LogCapture log("solvane.controllers.release_ledger");
  ReleaseLedger ledger(dir.path().string(), kNymea, clock);
  ASSERT_EQ(ledger.notes().size(), 1u);
  EXPECT_NEAR(ledger.notes()[0].unlisted_for, 99 * 3600.0, 1);
  for (int hour = 0; hour < 69; ++hour) {
    EXPECT_EQ(ledger.release_unmanaged(nymea, kUnmanaged, listed), 1u) << hour;
    clock.advance(3600);
  }
  EXPECT_EQ(ledger.release_unmanaged(nymea, kUnmanaged, listed), 0u);
  EXPECT_THAT(ReleaseLedger(dir.path().string(), kNymea, clock).notes(), IsEmpty());
  EXPECT_EQ(log.count("WARNING - solvane.controllers.release_ledger Dropped the note of enableForcePower of thing bat: "
                      "nymea has not listed the thing for 7 days, so there is nothing left to release."),
            1)
      << log.text();
}

// The time notes wait is written to the file once an hour of waiting has
// passed, however many notes wait: not once per note and hour.
TEST(ReleaseLedgerTest, TheWaitIsWrittenHourlyWhateverTheNumberOfWaitingNotes) {
  TempDir dir;
  FakeClock clock;
  FakeNymeaClient nymea;
  const auto unlisted = [](const std::string&) { return false; };
  ReleaseLedger ledger(dir.path().string(), kNymea, clock);
  ledger.note(kBatteryForced);
  ledger.note(kLpcSet);
  ledger.note(kRodControlled);
  const auto written_wait = [&] {
    return Json::parse(read_text(ledger.path()))["notes"][0].value("unlistedFor", 0.0);
  };
  for (int minute = 0; minute <= 59; ++minute) {
    ledger.release_unmanaged(nymea, kUnmanaged, unlisted);
    clock.advance(60);
  }
  EXPECT_EQ(written_wait(), 0) << "written before an hour of waiting";
  ledger.release_unmanaged(nymea, kUnmanaged, unlisted);
  EXPECT_EQ(written_wait(), 3600);
}

// Every controller that forces a device state: forced, then released by a
// clean stop (what its cleanup keeps, the next start releases), by a crash
// and the next start, or by a refusal and then acceptance. Whichever way,
// the device ends at its release value and the memory empty.
TEST(ReleaseLedgerTest, EveryControllerReleasesWhatItForcedByItsNote) {
  using testing::House;
  using testing::Thing;
  using States = std::vector<std::pair<const char*, Json>>;  // state name, value
  struct Controllers {
    BatteryController* battery;
    PVController* pv;
    SGReadyHPController* heat_pump;
    HeatingRodController* rod;
  };
  struct Case {
    const char* name;
    const char* thing;
    std::function<void(House&, Controllers&)> force;
    std::function<void(House&, Controllers&)> release;
    States forced;
    States released;
    bool cleanup_releases = true;  // the grid operator's limit outlasts a stop
  };
  const std::string high = HeatPump::sg_ready2nymeaval.at(SGReady::High);
  const std::string standard = HeatPump::sg_ready2nymeaval.at(SGReady::Standard);
  const std::vector<Case> cases = {
      {"battery force power", "bat", [](House&, Controllers& c) { c.battery->exec_force_power_action(2000.0); },
       [](House&, Controllers& c) { c.battery->exec_disable_force_power_action(); }, {{"enableForcePower", true}},
       {{"enableForcePower", false}}},
      {"battery charge-power limit", "bat",
       [](House&, Controllers& c) { c.battery->_configure_battery_charge_limit(1500.0); },
       [](House&, Controllers& c) { c.battery->_configure_battery_charge_limit(std::nullopt); },
       {{"activateLpc", true}, {"powerLimitConsumer", 1500.0}}, {{"activateLpc", false}, {"powerLimitConsumer", 5000.0}}},
      {"PV export limit", "pv",
       [](House& h, Controllers& c) {
         h.device<PV>("pv").lpp_pv_limit = 3000.0;
         c.pv->update();
       },
       [](House& h, Controllers& c) {
         h.device<PV>("pv").lpp_pv_limit.reset();
         c.pv->update();
       },
       {{"enableExportLimit", true}, {"exportLimit", 3000.0}}, {{"enableExportLimit", false}, {"exportLimit", 8000.0}},
       false},
      {"SG-Ready level", "hp", [](House&, Controllers& c) { c.heat_pump->exec_sg_ready_action(SGReady::High); },
       [](House&, Controllers& c) { c.heat_pump->exec_sg_ready_action(SGReady::Standard); }, {{"sgReadyMode", high}},
       {{"sgReadyMode", standard}}},
      {"heating rod control", "rod", [](House&, Controllers& c) { c.rod->exec_set_external_control_action(true); },
       [](House&, Controllers& c) { c.rod->exec_set_external_control_action(false); },
       {{"activateControlConsumer", true}}, {{"activateControlConsumer", false}}},
  };
  enum class Ending { CleanStop, CrashAndRestart, RefusalThenAcceptance };
  for (const auto& c : cases) {
    for (const Ending ending : {Ending::CleanStop, Ending::CrashAndRestart, Ending::RefusalThenAcceptance}) {
      SCOPED_TRACE(std::string(c.name) + ", ending " + std::to_string(static_cast<int>(ending)));
      testing::Preset preset = testing::battery_house(
          {"controllablebattery", "limitableconsumer"}, Json::object(),
          {Thing{DeviceKind::PV, "pv", {{"enableExportLimit", false}, {"exportLimit", 8000.0}}, {"limitgridexport"}},
           Thing{DeviceKind::HeatPump, "hp", {{"sgReadyMode", standard}, {"currentPower", 600.0}}, {"smartgridheatpump"}},
           Thing{DeviceKind::HeatingRod,
                 "rod",
                 {{"activateControlConsumer", false}, {"powerSetpointConsumer", 0, 0, 3000}}}});
      preset.setup = [battery = preset.setup](House& h) {
        battery(h);
        h.configure_list("get_heating_configs", "heatingConfigurations",
                         Json::array({{{"heatPumpThingId", "hp"}, {"optimizationMode", "OptimizationModePVSurplus"}}}));
        h.configure_list("get_heating_rod_configs", "heatingRodConfigurations",
                         Json::array({{{"heatingRodThingId", "rod"}, {"optimizationEnabled", true}}}));
      };
      House house(std::move(preset));
      house.build({"HemsUseCaseBattery", "HemsUseCasePv", "HemsUseCaseHeating", "HemsUseCaseHeatingRod"});
      Controllers units{&house.add<BatteryController>(house.device<Battery>("bat")),
                        &house.add<PVController>(house.device<PV>("pv")),
                        &house.add<SGReadyHPController>(house.device<HeatPump>("hp")),
                        &house.add<HeatingRodController>(house.device<HeatingRod>("rod"))};
      FakeNymeaClient& nymea = house.fx.nymea();
      const ReleaseLedger& ledger = *house.ems().release_ledger;
      const auto shows = [&](const States& states) {
        for (const auto& [state, value] : states) {
          if (nymea.state(c.thing, state) != value) return false;
        }
        return true;
      };
      const auto noted = [&] { return ReleaseLedger(ledger.state_dir(), ledger.nymea(), house.clock()).notes(); };
      // The next start, which controls none of them.
      const auto next_start = [&] {
        ReleaseLedger next(ledger.state_dir(), ledger.nymea(), house.clock());
        next.release_unmanaged(nymea, kUnmanaged, kListed);
      };

      c.force(house, units);
      house.poll();
      ASSERT_TRUE(shows(c.forced));
      ASSERT_EQ(noted().size(), 1u);
      switch (ending) {
        case Ending::CleanStop:
          for (BaseController* unit : std::vector<BaseController*>{units.battery, units.pv, units.heat_pump, units.rod}) {
            unit->cleanup();
          }
          EXPECT_EQ(shows(c.released), c.cleanup_releases);
          EXPECT_EQ(noted().empty(), c.cleanup_releases);
          next_start();
          break;
        case Ending::CrashAndRestart:
          next_start();
          break;
        case Ending::RefusalThenAcceptance:
          nymea.refuse_actions("", "ThingErrorHardwareNotAvailable");
          c.release(house, units);
          house.poll();
          EXPECT_TRUE(shows(c.forced));
          EXPECT_EQ(noted().size(), 1u);
          nymea.refuse_actions("", std::nullopt);
          house.advance(1);
          c.release(house, units);
          break;
      }
      EXPECT_TRUE(shows(c.released));
      EXPECT_THAT(noted(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace solvane
