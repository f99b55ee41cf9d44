// The release ledger: notes kept in a private file per nymea server (named by
// its uuid, of bounded length, with a format, held by one daemon) that
// changes only with them, a file it cannot use set aside, notes that follow
// the house to a new uuid, and the release of what no controller manages and
// of every release nymea refused, settled by nymea's answer, retried with
// back-off, and waiting for a thing nymea does not list or a plugin still
// loading; and every controller releasing what it forced by its note.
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

// Why the EMS releases a note no controller manages (no value: managed).
const std::string kEarlierRun = "left forced by an earlier run that no longer manages it";
const auto kUnmanaged = [](const ReleaseNote&) -> std::optional<std::string> { return kEarlierRun; };
const auto kManaged = [](const ReleaseNote&) -> std::optional<std::string> { return std::nullopt; };
// A controller manages the states of `thing_id`, none those of other things.
auto managing(std::string thing_id) {
  return [thing_id](const ReleaseNote& note) -> std::optional<std::string> {
    if (note.thing_id == thing_id) return std::nullopt;
    return kEarlierRun;
  };
}
const auto kListed = [](const std::string&) { return true; };

// The warning that starts a refusal of the battery's charge limit's release.
std::string lpc_refused(const std::string& answer) {
  return "WARNING - solvane.controllers.release_ledger nymea refused to release activateLpc of thing bat: '" + answer +
         "'. It stays noted in the house memory and is tried again.";
}

TEST(ReleaseLedgerTest, NotesOutliveTheLedgerAndTheFileChangesOnlyWithThem) {
  TempDir dir;
  FakeClock clock;
  const std::string state = dir.file("state");  // the directory is made on the first note
  // With what was written over it and when: a restart tells its owner's change by them.
  ReleaseNote lpc_set = kLpcSet;
  lpc_set.written = {{"powerLimitConsumer", 300.0}, {"activateLpc", true}};
  lpc_set.written_at = 1718964000.5;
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
    ledger.note(lpc_set);
    ledger.seen_released("rod", "activateControlConsumer");
  }
  ReleaseLedger reread(state, kNymea, clock);
  EXPECT_THAT(reread.notes(), ElementsAre(kBatteryForced, lpc_set));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // What a later version needs to read it knowingly, and whose it is.
  const Json json = Json::parse(read_text(path));
  EXPECT_EQ(json["format"], 2);
  EXPECT_EQ(json["nymea"], (Json{{"uuid", "6c0ad2b1-3c8b-4f0e-9b1e-2f5a7d0c9e41"}, {"host", "nymea.local:4444"}}));
  EXPECT_EQ(json["notes"][1]["release"][1],
            (Json{{"state", "activateLpc"}, {"stateTypeId", "lpc-id"}, {"value", false}, {"always", true}}));
}

// A time is kept to the whole millisecond, as the file keeps it: a note read
// back is the one held, and a time that differs below a millisecond (one
// derived again from two clocks) is no change, so the file is not replaced.
// The float form of an earlier version reads as the same millisecond.
TEST(ReleaseLedgerTest, ATimeIsKeptToTheMillisecondAndReadsBackAsNoted) {
  TempDir dir;
  FakeClock clock;
  ReleaseNote noted = kLpcSet;
  noted.written = {{"powerLimitConsumer", 300.0}};
  noted.written_at = 1797508222.3887546;
  ReleaseNote kept = noted;
  kept.written_at = 1797508222.389;
  {
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    ledger.note(noted);
    EXPECT_THAT(ledger.notes(), ElementsAre(kept));
    EXPECT_EQ(Json::parse(read_text(ledger.path()))["notes"][0]["writtenAt"].dump(), "1797508222.389");
    fs::remove(ledger.path());
    for (const double jittered : {1797508222.388754, 1797508222.3887537, 1797508222.389}) {
      noted.written_at = jittered;
      ledger.note(noted);
    }
    EXPECT_FALSE(fs::exists(ledger.path())) << "replaced for a time that did not change";
    noted.written_at = 1797508282.5;
    ledger.note(noted);  // a new write: a new time
    EXPECT_TRUE(fs::exists(ledger.path()));
  }
  kept.written_at = 1797508282.5;
  EXPECT_THAT(ReleaseLedger(dir.path().string(), kNymea, clock).notes(), ElementsAre(kept));

  Json older = Json::parse(read_text(dir.file(HouseFile::file_name(kNymea))));
  older["notes"][0]["writtenAt"] = 1797508222.3887546;
  write_text(dir.file(HouseFile::file_name(kNymea)), older.dump());
  kept.written_at = 1797508222.389;
  EXPECT_THAT(ReleaseLedger(dir.path().string(), kNymea, clock).notes(), ElementsAre(kept));
}

// What the daemon wrote over a note and when only help (to tell its owner's
// change, to keep a dwell): a member of them that cannot be read leaves the
// note as it is without it, said in one line for the file.
TEST(ReleaseLedgerTest, ANoteWithAMemberThatCannotBeReadIsUsedWithoutItAndSaidOnce) {
  const Json good = Json::parse(
      R"({"thingId": "bat", "state": "enableForcePower", "release": [{"state": "enableForcePower", "stateTypeId": "efp-id", "value": false}],
          "written": [{"state": "enableForcePower", "value": true}], "writtenAt": 1718964000.5})");
  struct Case {
    const char* name;
    Json members;  // set over the good note's
    const char* said;
    bool written_known;
    double written_at;
  };
  const std::vector<Case> cases = {
      {"written not a list", {{"written", "yes"}}, R"("written")", false, 1718964000.5},
      {"a write without its value", {{"written", Json::array({Json{{"state", "enableForcePower"}}})}}, R"("written")",
       false, 1718964000.5},
      {"writtenAt a text", {{"writtenAt", "noon"}}, R"("writtenAt")", true, 0},
      {"writtenAt below zero", {{"writtenAt", -5}}, R"("writtenAt")", true, 0},
      {"both", {{"written", nullptr}, {"writtenAt", nullptr}}, R"("written", "writtenAt")", false, 0},
      {"forced not a switch", {{"forced", 0}}, R"("forced")", true, 1718964000.5},
      {"forcing nothing, but with writes", {{"forced", false}}, R"("forced")", true, 1718964000.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    Json entry = good;
    entry.update(c.members);
    Json whole = good;  // of another thing, read as it is
    whole["thingId"] = "bat2";
    write_text(dir.file(HouseFile::file_name(kNymea)),
               Json{{"format", 2}, {"nymea", {{"uuid", kNymea.uuid}}}, {"notes", {entry, whole}}}.dump());
    LogCapture log("solvane.controllers.release_ledger");
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    ASSERT_EQ(ledger.notes().size(), 2u);
    EXPECT_EQ(ledger.notes()[1].written_at, 1718964000.5);
    const ReleaseNote& note = ledger.notes()[0];
    EXPECT_EQ(note.release, kBatteryForced.release);
    EXPECT_EQ(note.written_known, c.written_known);
    EXPECT_EQ(note.written.empty(), !c.written_known);
    EXPECT_EQ(note.written_at, c.written_at);
    EXPECT_TRUE(note.forced);
    EXPECT_THAT(said(log), ElementsAre("WARNING - solvane.controllers.release_ledger The house memory file " +
                                       ledger.path() + " holds notes with members that cannot be read: "
                                       "enableForcePower of thing bat (" + c.said + "). Each is used without them."))
        << log.text();
  }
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

// A file it cannot use (malformed, too large, planted, of a format this
// version does not read, another nymea's) is moved aside under a new name
// with its content, said in one line, and a new memory starts; nothing is
// set aside in a directory others can change, where nothing is kept either.
TEST(ReleaseLedgerTest, AFileItCannotUseIsSetAsideAndANewOneStarts) {
  const auto ledger_text = [](const Json& notes, Json nymea = {{"uuid", kNymea.uuid}}, int format = 2) {
    return Json{{"format", format}, {"nymea", std::move(nymea)}, {"notes", notes}}.dump();
  };
  const std::string good = ledger_text(
      Json::parse(R"([{"thingId": "bat", "state": "x", "release": [{"state": "x", "stateTypeId": "s", "value": 1}]}])"));
  struct Case {
    const char* name;
    std::string content;
    fs::perms file_extra = fs::perms::none;
    fs::perms dir_extra = fs::perms::none;
    const char* why;
    bool set_aside = true;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"format\": ", {}, {}, "it is not JSON"},
      {"a bare list", R"([{"thingId": "bat", "state": "x", "release": []}])", {}, {}, "not a house memory with a format"},
      // A list without writes is a note: nothing of the state was read.
      {"release writes not a list", ledger_text(Json::parse(R"([{"thingId": "bat", "state": "x", "release": {}}])")),
       {}, {}, "a note is not"},
      {"a write of an object",
       ledger_text(Json::parse(
           R"([{"thingId": "bat", "state": "x", "release": [{"state": "x", "stateTypeId": "s", "value": {}}]}])")),
       {}, {}, "a release write is not"},
      {"a write without its state",
       ledger_text(Json::parse(R"([{"thingId": "bat", "state": "x", "release": [{"stateTypeId": "s", "value": 1}]}])")),
       {}, {}, "a release write is not"},
      {"a host of another type", ledger_text(Json::array(), {{"uuid", kNymea.uuid}, {"host", 4444}}), {}, {},
       "it names no nymea server"},
      {"group-writable", good, fs::perms::group_write, {}, "is writable by group or others"},
      {"larger than 1 MiB", good + std::string(HouseFile::kMaxFileSize, ' '), {}, {}, "is larger than 1 MiB"},
      {"a later format", ledger_text(Json::array(), {{"uuid", kNymea.uuid}}, 3), {}, {},
       "it has format 3, which this version does not read (it reads 1 and 2)"},
      {"another nymea's", ledger_text(Json::array(), {{"host", "elsewhere:4444"}}, 1), {}, {},
       "belongs to another nymea server (nymea at elsewhere:4444), not to nymea 6c0ad2b1-"},
      {"another uuid", ledger_text(Json::array(), {{"uuid", "0e4c7f7e-2f0b-4a44-9a51-3a8f6c1d2b10"}}), {}, {},
       "belongs to another nymea server (nymea 0e4c7f7e-"},
      {"in a directory others can write", good, {}, fs::perms::others_write, "is writable by group or others", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    clock.set_wall(1718971200.5);  // 2024-06-21 12:00:00.5 UTC
    const std::string state = dir.file("state");
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all | c.dir_extra);
    const std::string path = state + "/" + HouseFile::file_name(kNymea);
    write_text(path, c.content);
    fs::permissions(path, c.file_extra, fs::perm_options::add);
    LogCapture log("solvane.controllers.release_ledger");
    ReleaseLedger ledger(state, kNymea, clock);
    EXPECT_TRUE(ledger.notes().empty());
    EXPECT_THAT(log.text(), HasSubstr(c.why)) << log.text();
    ledger.note(kRodControlled);
    if (c.set_aside) {
      const std::string aside = path + ".set-aside-20240621T120000Z";
      EXPECT_THAT(said(log), ElementsAre(HasSubstr("is not used: ")));
      EXPECT_THAT(log.text(), HasSubstr(" It is set aside as " + aside + ", and a new house memory starts.")) << log.text();
      EXPECT_EQ(read_text(aside), c.content);
      EXPECT_THAT(ReleaseLedger(state, kNymea, clock).notes(), ElementsAre(kRodControlled));
      // Another the same second: a name of its own.
      write_text(path, c.content);
      fs::permissions(path, c.file_extra, fs::perm_options::add);
      ReleaseLedger again(state, kNymea, clock);
      EXPECT_EQ(read_text(aside + "-2"), c.content);
    } else {
      // Written nowhere others could swap it: the note lives for this run only.
      EXPECT_THAT(log.text(), HasSubstr("counts as empty")) << log.text();
      EXPECT_THAT(log.text(), HasSubstr("Cannot write the house memory file")) << log.text();
      EXPECT_EQ(read_text(path), c.content);
    }
  }
}

// A memory of the format before (its nymea named by the uuid alone, or the
// host) is read as it is and written again in this format at once, now
// naming the host beside the uuid.
TEST(ReleaseLedgerTest, AFileOfTheFormatBeforeIsReadAndWrittenAgainNamingTheHost) {
  const Json note = Json::parse(
      R"({"thingId": "bat", "state": "enableForcePower", "release": [{"state": "enableForcePower", "stateTypeId": "efp-id", "value": false}], "unlistedFor": 60})");
  ReleaseNote expected = kBatteryForced;
  expected.unlisted_for = 60;
  expected.written_known = false;  // it did not keep what was written over it
  for (const NymeaIdentity& nymea : {kNymea, NymeaIdentity{"", "nymea.local:4444"}}) {
    SCOPED_TRACE(nymea.text());
    TempDir dir;
    FakeClock clock;
    const std::string path = dir.file(HouseFile::file_name(nymea));
    const Json named = nymea.uuid.empty() ? Json{{"host", nymea.host}} : Json{{"uuid", nymea.uuid}};
    write_text(path, Json{{"format", 1}, {"nymea", named}, {"notes", {note}}}.dump());
    LogCapture log("solvane.controllers.release_ledger");
    ReleaseLedger ledger(dir.path().string(), nymea, clock);
    EXPECT_THAT(ledger.notes(), ElementsAre(expected));
    EXPECT_THAT(said(log), IsEmpty());
    const Json json = Json::parse(read_text(path));
    EXPECT_EQ(json["format"], 2);
    EXPECT_EQ(json["nymea"]["host"], "nymea.local:4444");
    EXPECT_EQ(json["notes"], Json::array({note}));
  }
}

// Whatever a file holds, reading it and a pass over its notes never crash:
// a note noted twice (a file edited by hand, restored from a backup) is one,
// the first kept and said in one line; its release is written once.
TEST(ReleaseLedgerTest, ANoteNotedTwiceIsOneAndNeverCrashesAPass) {
  const Json first = Json::parse(
      R"({"thingId": "bat", "state": "enableForcePower", "release": [{"state": "enableForcePower", "stateTypeId": "efp-id", "value": false}]})");
  Json waited = first;
  waited["unlistedFor"] = 7 * 24 * 3600;  // the week of waiting is over
  Json other_write = first;
  other_write["release"][0]["value"] = 0;
  struct Case {
    const char* name;
    std::vector<Json> notes;
    bool listed;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"twice the same, released", {first, first}, true, std::nullopt},
      {"twice the same, refused", {first, first}, true, "ThingErrorHardwareNotAvailable"},
      {"the copy has waited, released", {first, waited}, true, std::nullopt},
      {"the copy has waited, unlisted", {first, waited}, false, std::nullopt},
      {"the first has waited, unlisted", {waited, first, first}, false, std::nullopt},
      {"another write", {first, other_write}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    write_text(dir.file(HouseFile::file_name(kNymea)),
               Json{{"format", 2}, {"nymea", {{"uuid", kNymea.uuid}}}, {"notes", c.notes}}.dump());
    LogCapture log("solvane.controllers.release_ledger");
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    ASSERT_EQ(ledger.notes().size(), 1u);
    EXPECT_EQ(ledger.notes()[0].release, kBatteryForced.release);
    EXPECT_EQ(log.count("WARNING - solvane.controllers.release_ledger The house memory file " + ledger.path() +
                        " notes enableForcePower of thing bat" +
                        (c.notes.size() == 3 ? ", enableForcePower of thing bat" : "") +
                        " more than once: the first note of each is kept."),
              1)
        << log.text();
    FakeNymeaClient nymea;
    nymea.refuse_actions("bat", c.refusal);
    const auto listed = [&](const std::string&) { return c.listed; };
    for (int cycle = 0; cycle < 4; ++cycle) {
      ledger.release_unmanaged(nymea, kUnmanaged, listed);
      clock.advance(0.5);
    }
    EXPECT_EQ(nymea.calls_named("execute_action").size(), c.listed ? (c.refusal ? 2u : 1u) : 0u);
  }
}

// One running daemon per house file: a second holder of the same file is
// refused, naming it, for as long as the first daemon lives (across its
// passes); a daemon whose house moves to another file lets go of the old one.
TEST(ReleaseLedgerTest, OneRunningDaemonHoldsAHouseFile) {
  TempDir dir;
  FakeClock clock;
  const std::string state = dir.path().string();
  const NymeaIdentity moved{"0e4c7f7e-2f0b-4a44-9a51-3a8f6c1d2b10", kNymea.host};
  HouseLocks first;
  HouseLocks second;
  std::string path;
  {
    ReleaseLedger pass(state, kNymea, clock, &first);
    path = pass.path();
  }
  ReleaseLedger next_pass(state, kNymea, clock, &first);
  try {
    ReleaseLedger refused(state, kNymea, clock, &second);
    FAIL() << "a second daemon on " << path;
  } catch (const HouseFileHeld& error) {
    EXPECT_EQ(error.path(), path);
    EXPECT_EQ(std::string(error.what()),
              "Another running solvaned holds the house memory file " + path + " (its lock " + path +
                  ".lock): one daemon per house memory file. Should that daemon steer another nymea server with the "
                  "same uuid (two restored from one backup), give this one a state directory of its own by setting "
                  "XDG_STATE_HOME (the state directory is $XDG_STATE_HOME/solvane)");
  }
  // Another house in the same directory is free.
  ReleaseLedger other(state, NymeaIdentity{"", "elsewhere:4444"}, clock, &second);
  // The first daemon's nymea answers to another uuid: its old file is free.
  ReleaseLedger after_move(state, moved, clock, &first);
  EXPECT_NO_THROW(ReleaseLedger(state, kNymea, clock, &second));
  EXPECT_THROW(ReleaseLedger(state, moved, clock, &second), HouseFileHeld);
}

// The notes follow the house to its new identity: a house memory file that
// names this server's host and port (beside another uuid, or alone: nymea
// sent no uuid before) and whose notes name a thing this nymea lists is
// moved here in the first pass, in one line: written here, then the old file
// set aside, whatever an earlier version listed as taken over. No other file
// is, nor anything by a nymea that sends no uuid. When this house's own file
// cannot be written, the old one is left as it is and the notes kept for
// the run.
TEST(ReleaseLedgerTest, TheNotesFollowTheHouseToItsNewIdentity) {
  const std::string host = kNymea.host;
  const Json bat_note = Json::parse(
      R"({"thingId": "bat", "state": "enableForcePower", "release": [{"state": "enableForcePower", "stateTypeId": "efp-id", "value": false}]})");
  Json gone_note = bat_note;
  gone_note["thingId"] = "gone";
  const std::string old_uuid = "0e4c7f7e-2f0b-4a44-9a51-3a8f6c1d2b10";
  enum class Outcome { Left, Moved, KeptForThisRun };
  struct Case {
    const char* name;
    NymeaIdentity old;  // the identity its file is named after
    Json nymea;         // and what it records
    int format;
    std::vector<Json> notes;
    bool held_elsewhere;
    NymeaIdentity now;
    Outcome outcome;
    std::optional<Json> own = std::nullopt;  // this house's file as an earlier run left it
    bool own_stuck = false;                  // unusable, and every set-aside name taken
  };
  const NymeaIdentity before{old_uuid, host};
  const NymeaIdentity no_uuid{"", host};
  const Json before_json{{"uuid", old_uuid}, {"host", host}};
  const std::vector<Case> cases = {
      {"a new uuid", before, before_json, 2, {bat_note, gone_note}, false, kNymea, Outcome::Moved},
      {"a uuid first sent", no_uuid, {{"host", host}}, 1, {bat_note}, false, kNymea, Outcome::Moved},
      {"listed as taken over by the version before", before, before_json, 2, {bat_note}, false, kNymea, Outcome::Moved,
       Json{{"format", 2},
            {"nymea", {{"uuid", kNymea.uuid}, {"host", host}}},
            {"notes", Json::array()},
            {"takenOver", {before.text()}}}},
      {"this house's file cannot be written", before, before_json, 2, {bat_note}, false, kNymea,
       Outcome::KeptForThisRun, "{\"format\": ", true},
      {"another address", NymeaIdentity{old_uuid, "elsewhere:4444"}, {{"uuid", old_uuid}, {"host", "elsewhere:4444"}},
       2, {bat_note}, false, kNymea, Outcome::Left},
      {"no thing this nymea lists", before, before_json, 2, {gone_note}, false, kNymea, Outcome::Left},
      {"the earlier format naming no host", before, {{"uuid", old_uuid}}, 1, {bat_note}, false, kNymea, Outcome::Left},
      {"held by a running daemon", before, before_json, 2, {bat_note}, true, kNymea, Outcome::Left},
      {"this nymea sends no uuid", before, before_json, 2, {bat_note}, false, no_uuid, Outcome::Left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;  // set aside as ….set-aside-20231114T221320Z
    FakeNymeaClient nymea;
    const std::string state = dir.path().string();
    const std::string old_path = dir.file(HouseFile::file_name(c.old));
    const std::string old_text = Json{{"format", c.format}, {"nymea", c.nymea}, {"notes", c.notes}}.dump();
    write_text(old_path, old_text);
    const std::string path = dir.file(HouseFile::file_name(c.now));
    if (c.own) write_text(path, c.own->is_string() ? c.own->get<std::string>() : c.own->dump());
    if (c.own_stuck) {
      for (const std::string taken : {"", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9"}) {
        write_text(path + ".set-aside-20231114T221320Z" + taken, "");
      }
    }
    HouseLocks elsewhere;
    if (c.held_elsewhere) {
      ASSERT_TRUE(elsewhere.hold(old_path));
    }
    const auto listed = [](const std::string& thing_id) { return thing_id != "gone"; };
    const auto things = [](const ReleaseLedger& ledger) {
      std::vector<std::string> ids;
      for (const auto& note : ledger.notes()) ids.push_back(note.thing_id);
      return ids;
    };
    std::vector<std::string> taken = {"rod"};
    if (c.outcome != Outcome::Left) {
      for (const auto& note : c.notes) taken.push_back(note["thingId"]);
    }
    const std::string moved = std::to_string(c.notes.size()) + " note(s) of this house from " + old_path +
                              ", the house memory file of " + c.old.text() + ": that server was reached at " + host +
                              " as " + kNymea.text() + " is now, and its notes name things that this nymea lists.";
    const std::string kept_line = "WARNING - solvane.controllers.release_ledger Took over " + moved +
                                  " They are kept for this run only, as " + path +
                                  " cannot be written; the old file is left as it is.";
    HouseLocks locks;
    LogCapture log("solvane.controllers.release_ledger");
    {
      ReleaseLedger ledger(state, c.now, clock, &locks);
      ledger.note(kRodControlled);
      log.clear();
      ledger.release_unmanaged(nymea, kManaged, listed);
      EXPECT_EQ(things(ledger), taken);
      switch (c.outcome) {
        case Outcome::Left:
          EXPECT_THAT(said(log), IsEmpty());
          break;
        case Outcome::Moved:
          EXPECT_THAT(said(log), ElementsAre("WARNING - solvane.controllers.release_ledger Moved " + moved +
                                             " They are kept in " + path + " now; the old file is set aside as " +
                                             old_path + ".set-aside-20231114T221320Z."));
          break;
        case Outcome::KeptForThisRun:
          EXPECT_THAT(said(log), ElementsAre(kept_line));
          break;
      }
    }
    // Nothing deleted: the old notes are in their file, or set aside.
    if (c.outcome == Outcome::Moved) {
      EXPECT_FALSE(fs::exists(old_path));
      EXPECT_EQ(read_text(old_path + ".set-aside-20231114T221320Z"), old_text);
    } else {
      EXPECT_EQ(read_text(old_path), old_text);
    }
    // The next pass finds the moved notes here, and moves nothing again.
    log.clear();
    ReleaseLedger next(state, c.now, clock, &locks);
    next.release_unmanaged(nymea, kManaged, listed);
    if (c.outcome == Outcome::KeptForThisRun) {
      EXPECT_EQ(log.count(kept_line), 1) << log.text();
      continue;
    }
    EXPECT_EQ(things(next), taken);
    EXPECT_THAT(said(log), IsEmpty());
  }
}

// A uuid that goes back and forth at four starts (a backup with older
// settings restored, then the newer one again): the notes move to the file of
// the uuid nymea answers to each time, so a note of the third run is
// released in the fourth; every file they leave is set aside, none deleted.
TEST(ReleaseLedgerTest, NotesFollowAUuidThatGoesBackAndForth) {
  TempDir dir;
  FakeClock clock;
  FakeNymeaClient nymea;
  HouseLocks locks;
  const std::string state = dir.path().string();
  const NymeaIdentity a = kNymea;
  const NymeaIdentity b{"0e4c7f7e-2f0b-4a44-9a51-3a8f6c1d2b10", kNymea.host};
  const auto battery_managed = managing("bat");
  const auto rod_writes = [&] {
    const auto calls = nymea.calls_named("execute_action");
    return std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.args["thing_id"] == "rod"; });
  };
  // 1, A: the battery forced, then a crash.
  { ReleaseLedger(state, a, clock, &locks).note(kBatteryForced); }
  // 2, B: its controller still manages the battery; a crash.
  {
    ReleaseLedger run(state, b, clock, &locks);
    run.release_unmanaged(nymea, battery_managed, kListed);
    EXPECT_THAT(run.notes(), ElementsAre(kBatteryForced));
  }
  // 3, A: the battery's note comes back; the rod forced, then a crash.
  {
    ReleaseLedger run(state, a, clock, &locks);
    run.release_unmanaged(nymea, battery_managed, kListed);
    EXPECT_THAT(run.notes(), ElementsAre(kBatteryForced));
    run.note(kRodControlled);
  }
  // 4, B: nothing manages either now: both released.
  {
    ReleaseLedger run(state, b, clock, &locks);
    EXPECT_EQ(run.release_unmanaged(nymea, kUnmanaged, kListed), 0u);
    EXPECT_THAT(run.notes(), IsEmpty());
    EXPECT_EQ(rod_writes(), 1);
  }
  std::vector<std::string> set_aside;
  std::vector<std::string> house_files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".set-aside-") != std::string::npos) {
      set_aside.push_back(name.substr(0, name.find(".set-aside-")));
    } else if (name.ends_with(".json")) {
      house_files.push_back(name);
    }
  }
  std::sort(set_aside.begin(), set_aside.end());
  const std::string a_file = HouseFile::file_name(a);
  const std::string b_file = HouseFile::file_name(b);
  // A's file set aside at the second and fourth start, B's at the third.
  EXPECT_THAT(set_aside, ElementsAre(b_file, a_file, a_file));
  EXPECT_THAT(house_files, ElementsAre(b_file));
}

// What no controller manages is released at the start; a release counts only
// when nymea took every write of it.
TEST(ReleaseLedgerTest, UnmanagedNotesAreSettledByHowNymeaTookTheirRelease) {
  struct Case {
    const char* name;
    std::function<void(FakeNymeaClient&)> nymea;
    std::vector<std::string> writes;  // what goes out for the battery's two-write note
    bool kept;
    std::string line;
    // Told as written: what nymea took.
    std::vector<std::string> taken = {};
  };
  const std::vector<Case> cases = {
      {"taken", [](FakeNymeaClient&) {}, {"plc-id 5000.0", "lpc-id false"}, false,
       "INFO - solvane.controllers.release_ledger Released activateLpc of thing bat: left forced by an earlier run that "
       "no longer manages it.",
       {"bat powerLimitConsumer 5000.0", "bat activateLpc false"}},
      {"refused by the device",
       [](FakeNymeaClient& n) { n.refuse_actions("bat", "ThingErrorHardwareNotAvailable"); },
       {"plc-id 5000.0", "lpc-id false"}, true,
       lpc_refused("ThingErrorHardwareNotAvailable")},
      // Listed at the last read, gone since: kept until nymea lists it again.
      {"a thing nymea no longer finds",
       [](FakeNymeaClient& n) { n.refuse_actions("bat", "ThingErrorThingNotFound"); },
       {"plc-id 5000.0", "lpc-id false"}, true,
       lpc_refused("ThingErrorThingNotFound")},
      // Its plugin still loading, as far as the ledger can tell.
      {"a state nymea cannot write now",
       [](FakeNymeaClient& n) { n.refuse_actions("bat", "ThingErrorActionTypeNotFound"); },
       {"plc-id 5000.0", "lpc-id false"}, true,
       lpc_refused("ThingErrorActionTypeNotFound")},
      {"nymea gone",
       [](FakeNymeaClient& n) { n.fail_next("execute_action", NymeaError("Not connected to nymea")); },
       {"plc-id 5000.0"}, true,
       "WARNING - solvane.controllers.release_ledger Could not release activateLpc of thing bat (left forced by an "
       "earlier run that no longer manages it): Not connected to nymea. Tried again at the next start."},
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
    std::vector<std::string> taken;
    ledger.set_release_written([&](const std::string& thing_id, const ReleaseWrite& write) {
      taken.push_back(thing_id + " " + write.state + " " + write.value.dump());
    });

    EXPECT_EQ(ledger.release_unmanaged(nymea, managing("hp"), kListed),
              c.kept ? 1u : 0u);
    EXPECT_EQ(taken, c.taken);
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

// The lines name a thing as the EMS labels it (by its id where it gives no
// label) and say why a note no controller manages is released, as the EMS
// tells.
TEST(ReleaseLedgerTest, ItsLinesNameTheThingByItsLabelAndSayWhyANoteIsReleased) {
  TempDir dir;
  FakeClock clock;
  ReleaseLedger ledger(dir.path().string(), kNymea, clock);
  ledger.set_thing_labels([](const std::string& thing_id) -> std::string {
    if (thing_id == "bat") return "'Home battery' bat";
    if (thing_id == "hp") return "'Heat pump' hp";
    return "";
  });
  ledger.note(kBatteryForced);
  ledger.note(kRodControlled);
  ledger.note(kHpRaised);
  FakeNymeaClient nymea;
  nymea.refuse_actions("hp", "ThingErrorHardwareNotAvailable");
  LogCapture log("solvane.controllers.release_ledger");
  ledger.release_unmanaged(
      nymea,
      [](const ReleaseNote& note) -> std::optional<std::string> {
        if (note.thing_id == "bat") return "its reading has been broken for 30 s";
        return kEarlierRun;
      },
      kListed);
  EXPECT_THAT(said(log),
              ElementsAre("INFO - solvane.controllers.release_ledger Released enableForcePower of 'Home battery' bat: "
                          "its reading has been broken for 30 s.",
                          "INFO - solvane.controllers.release_ledger Released activateControlConsumer of thing rod: "
                          "left forced by an earlier run that no longer manages it.",
                          "WARNING - solvane.controllers.release_ledger nymea refused to release sgReadyMode of 'Heat "
                          "pump' hp: 'ThingErrorHardwareNotAvailable'. It stays noted in the house memory and is tried "
                          "again."));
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
  EXPECT_EQ(lines[3], "INFO - solvane.controllers.release_ledger Released enableForcePower of thing bat: left "
                      "forced by an earlier run that no longer manages it.");
}

// A release nymea refused is the ledger's to try again, once per back-off,
// for a device a controller manages as for one none does: the controller
// asking again writes nothing, and forcing the state again ends it.
TEST(ReleaseLedgerTest, TheLedgerTriesAgainEveryReleaseNymeaRefusedWhoeverManagesTheDevice) {
  TempDir dir;
  FakeClock clock;
  ReleaseLedger ledger(dir.path().string(), kNymea, clock);
  const auto all = [](const ReleaseWrite&) { return true; };
  FakeNymeaClient nymea;
  ledger.note(kLpcSet);
  ledger.note(kRodControlled);
  nymea.refuse_actions("bat", "ThingErrorHardwareNotAvailable");
  LogCapture log("solvane.controllers.release_ledger");
  EXPECT_EQ(ledger.release(nymea, kLpcSet, all), ReleaseLedger::Settled::Kept);
  std::vector<double> tries;  // seconds into the refusal
  for (int cycle = 0; cycle < 40; ++cycle) {  // 20 s of half-second cycles
    const auto before = nymea.calls_named("execute_action").size();
    EXPECT_EQ(ledger.release_unmanaged(nymea, kManaged, kListed), 0u);
    // Its controller's own cycle asks again: the ledger's to try.
    EXPECT_EQ(ledger.release(nymea, kLpcSet, all), ReleaseLedger::Settled::Kept);
    if (nymea.calls_named("execute_action").size() > before) tries.push_back(cycle * 0.5);
    clock.advance(0.5);
  }
  EXPECT_THAT(tries, ElementsAre(1, 3, 7, 15));
  EXPECT_EQ(nymea.calls_named("execute_action").size(), 2u * 5);  // both writes at each try
  EXPECT_THAT(ledger.notes(), ElementsAre(kLpcSet, kRodControlled));

  // Forced again: no more tries.
  ledger.note(kLpcSet);
  EXPECT_EQ(log.count("WARNING - solvane.controllers.release_ledger Ended after 20 s: nymea refused to release "
                      "activateLpc of thing bat: 'ThingErrorHardwareNotAvailable', 5 times. It is forced again."),
            1)
      << log.text();
  const auto before = nymea.calls_named("execute_action").size();
  clock.advance(30);
  ledger.release_unmanaged(nymea, kManaged, kListed);
  EXPECT_EQ(nymea.calls_named("execute_action").size(), before);

  // Released with one write (the device shows the other's value), refused,
  // then taken at the ledger's next try, which sends that one write only.
  EXPECT_EQ(ledger.release(nymea, kLpcSet, [](const ReleaseWrite& write) { return write.state == "activateLpc"; }),
            ReleaseLedger::Settled::Kept);
  nymea.refuse_actions("bat", std::nullopt);
  clock.advance(1);
  ledger.release_unmanaged(nymea, kManaged, kListed);
  std::vector<std::string> writes;
  const auto calls = nymea.calls_named("execute_action");
  for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(before); call != calls.end(); ++call) {
    writes.push_back(call->args["state_type_id"].get<std::string>());
  }
  EXPECT_THAT(writes, ElementsAre("lpc-id", "lpc-id"));
  EXPECT_THAT(ledger.notes(), ElementsAre(kRodControlled));
}

// A release a grid limit needs (a heat pump stepped down) whose refusal
// nymea answers after 2 s is tried again only once 2 s have passed since
// that answer: the loop that asks for it in every cycle waits for it at most
// half its time.
TEST(ReleaseLedgerTest, ASlowRefusalOfAReleaseALimitNeedsIsTriedAgainOnlyOnceAsLongHasPassed) {
  TempDir dir;
  FakeClock clock;
  ReleaseLedger ledger(dir.path().string(), kNymea, clock);
  ledger.note(kHpRaised);
  FakeNymeaClient nymea;
  nymea.refuse_actions("", "ThingErrorHardwareNotAvailable");
  nymea.on_call([&clock](const testing::NymeaCall& call) {
    if (call.method == "execute_action") clock.advance(2.0);
  });
  const auto all = [](const ReleaseWrite&) { return true; };
  const double start = clock.monotonic();
  std::vector<double> tries;  // s since the first
  while (clock.monotonic() - start < 16) {
    const double at = clock.monotonic() - start;
    const auto before = nymea.calls_named("execute_action").size();
    EXPECT_EQ(ledger.release(nymea, kHpRaised, all, true), ReleaseLedger::Settled::Kept);
    if (nymea.calls_named("execute_action").size() > before) tries.push_back(at);
    clock.advance(0.5);
  }
  EXPECT_THAT(tries, ElementsAre(0, 4, 8, 12));
}

// A note dropped while its release was refused (its thing unlisted for a
// week) leaves nothing behind: the next release of that state is written.
TEST(ReleaseLedgerTest, ADroppedNoteLeavesNoRefusalBehind) {
  TempDir dir;
  FakeClock clock;
  ReleaseLedger ledger(dir.path().string(), kNymea, clock);
  const auto all = [](const ReleaseWrite&) { return true; };
  FakeNymeaClient nymea;
  ledger.note(kBatteryForced);
  nymea.refuse_actions("bat", "ThingErrorHardwareNotAvailable");
  ASSERT_EQ(ledger.release(nymea, kBatteryForced, all), ReleaseLedger::Settled::Kept);
  const auto unlisted = [](const std::string&) { return false; };
  for (int hour = 0; hour <= 7 * 24; ++hour) {
    ledger.release_unmanaged(nymea, kUnmanaged, unlisted);
    clock.advance(3600);
  }
  ASSERT_THAT(ledger.notes(), IsEmpty());
  EXPECT_FALSE(ledger.refusing("bat", "enableForcePower"));
  nymea.refuse_actions("bat", std::nullopt);
  const auto before = nymea.calls_named("execute_action").size();
  EXPECT_EQ(ledger.release(nymea, kBatteryForced, all), ReleaseLedger::Settled::Released);
  EXPECT_EQ(nymea.calls_named("execute_action").size(), before + 1);
}

// ThingErrorActionTypeNotFound from a plugin that has not loaded its actions
// yet is a refusal like any other while nymea's own description of the
// thing shows the action (or tells nothing): tried again, and released once
// nymea takes it; the note goes at once only when the description shows no
// such action, and after a week of such answers, counted across runs.
TEST(ReleaseLedgerTest, ANoteGoesOnlyWhenNymeasDescriptionShowsNoActionForTheState) {
  struct Case {
    const char* name;
    std::optional<bool> described;  // for the activateLpc write
    bool dropped;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"described", true, false,
       lpc_refused("ThingErrorActionTypeNotFound")},
      {"not told", std::nullopt, false,
       lpc_refused("ThingErrorActionTypeNotFound")},
      {"no such action", false, true,
       "WARNING - solvane.controllers.release_ledger Dropped activateLpc of thing bat from the house memory: nymea's "
       "description of the thing shows no action for powerLimitConsumer, activateLpc "
       "('ThingErrorActionTypeNotFound'), so there is nothing left to release."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    std::vector<std::string> asked;
    ledger.set_action_lookup([&](const std::string& thing_id, const std::string& action_type_id) {
      asked.push_back(thing_id + " " + action_type_id);
      return c.described;
    });
    ledger.note(kLpcSet);
    FakeNymeaClient nymea;
    nymea.refuse_actions("bat", "ThingErrorActionTypeNotFound");
    LogCapture log("solvane.controllers.release_ledger");
    ledger.release_unmanaged(nymea, kUnmanaged, kListed);
    EXPECT_THAT(asked, ElementsAre("bat plc-id", "bat lpc-id"));
    EXPECT_THAT(said(log), ElementsAre(c.line));
    EXPECT_EQ(ledger.notes().empty(), c.dropped);
    if (c.dropped) continue;
    // The plugin has loaded: taken at the next try.
    nymea.refuse_actions("bat", std::nullopt);
    clock.advance(1);
    EXPECT_EQ(ledger.release_unmanaged(nymea, kUnmanaged, kListed), 0u);
    EXPECT_THAT(ledger.notes(), IsEmpty());
  }

  // Answered so for a week, a restart each day: dropped then.
  TempDir dir;
  FakeClock clock;
  FakeNymeaClient nymea;
  nymea.refuse_actions("", "ThingErrorActionTypeNotFound");
  {
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    ledger.note(kBatteryForced);
  }
  LogCapture log("solvane.controllers.release_ledger");
  for (int day = 0; day < 8; ++day) {
    ReleaseLedger ledger(dir.path().string(), kNymea, clock);
    if (day < 6) {
      ASSERT_EQ(ledger.notes().size(), 1u) << day;
    }
    for (int hour = 0; hour < 24; ++hour) {
      ledger.release_unmanaged(nymea, kUnmanaged, kListed);
      clock.advance(3600);
    }
  }
  EXPECT_THAT(ReleaseLedger(dir.path().string(), kNymea, clock).notes(), IsEmpty());
  EXPECT_EQ(log.count("WARNING - solvane.controllers.release_ledger Dropped enableForcePower of thing bat from the "
                      "house memory: nymea has answered for 7 days that it cannot write that state ('ThingErrorActionTypeNotFound'), "
                      "so there is nothing left to release."),
            1)
      << said(log).size();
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
                ElementsAre("INFO - solvane.controllers.release_ledger Released activateControlConsumer of thing rod: "
                            "left forced by an earlier run that no longer manages it.",
                            "WARNING - solvane.controllers.release_ledger 2 state(s) noted in the house memory wait "
                            "for things that nymea does not list now: enableForcePower of thing bat, activateLpc of thing bat. Each is "
                            "released once nymea lists its thing again, or dropped after 7 days."));
    EXPECT_EQ(nymea.calls_named("execute_action").size(), 1u);  // the rod's

    // Listed ten seconds after the start.
    battery_listed = true;
    log.clear();
    EXPECT_EQ(ledger.release_unmanaged(nymea, kUnmanaged, listed), 0u);
    EXPECT_THAT(ledger.notes(), IsEmpty());
    EXPECT_EQ(log.count("INFO - solvane.controllers.release_ledger Released enableForcePower of thing bat: left forced "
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
  EXPECT_EQ(log.count("WARNING - solvane.controllers.release_ledger Dropped enableForcePower of thing bat from the "
                      "house memory: nymea has not listed the thing for 7 days, so there is nothing left to release."),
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
  // Refused: nymea refuses the controller's release, and takes writes again
  // 5 s later, while the controller's own cycle asks for the release again
  // each time, or goes on without asking; the house memory's turn comes
  // before the controller's in each cycle.
  enum class Ending { CleanStop, CrashAndRestart, RefusedWhileItsCycleAsksAgain, RefusedWhileItsCycleGoesOn };
  for (const auto& c : cases) {
    for (const Ending ending : {Ending::CleanStop, Ending::CrashAndRestart, Ending::RefusedWhileItsCycleAsksAgain,
                                Ending::RefusedWhileItsCycleGoesOn}) {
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
      // The notes of states forced: the heat pump's own move to Standard
      // keeps only its dwell, in a note that forces nothing.
      const auto noted = [&] {
        auto notes = ReleaseLedger(ledger.state_dir(), ledger.nymea(), house.clock()).notes();
        std::erase_if(notes, [](const ReleaseNote& note) { return !note.forced; });
        return notes;
      };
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
        case Ending::RefusedWhileItsCycleAsksAgain:
        case Ending::RefusedWhileItsCycleGoesOn: {
          nymea.refuse_actions("", "ThingErrorHardwareNotAvailable");
          const auto writes = [&] {
            const auto calls = nymea.calls_named("execute_action");
            return std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call.args["thing_id"] == c.thing; });
          };
          std::vector<double> tries;  // seconds after the refused release
          auto written = writes();
          c.release(house, units);
          if (writes() > written) tries.push_back(0);
          for (int cycle = 1; cycle <= 20; ++cycle) {
            house.advance(0.5);
            if (cycle == 10) nymea.refuse_actions("", std::nullopt);
            if (cycle < 10) {
              EXPECT_TRUE(shows(c.forced)) << cycle;
              EXPECT_EQ(noted().size(), 1u) << cycle;
            }
            written = writes();
            const bool held = !noted().empty();
            house.poll();
            house.ledger_pass();
            if (ending == Ending::RefusedWhileItsCycleAsksAgain) c.release(house, units);
            if (held && writes() > written) tries.push_back(cycle * 0.5);
          }
          // Once per back-off: after 1 and 3 s refused, taken at 7 s (a
          // switch-off sent at every release goes on being sent).
          EXPECT_THAT(tries, ElementsAre(0, 1, 3, 7));
          break;
        }
      }
      EXPECT_TRUE(shows(c.released));
      EXPECT_THAT(noted(), IsEmpty());
    }
  }
}

// What an earlier run left is told as given back only where a write went
// out: a note that holds nothing to write (its owner's value unknown) is
// dropped without a word.
TEST(ReleaseLedgerTest, TheStartTellsGivenBackOnlyWhatItWrote) {
  TempDir dir;
  FakeClock clock;
  const ReleaseNote unknown{"pv", "enableExportLimit", {}};
  {
    ReleaseLedger earlier(dir.path().string(), kNymea, clock);
    earlier.note(kHpRaised);
    earlier.note(unknown);
  }
  ReleaseLedger ledger(dir.path().string(), kNymea, clock);
  FakeNymeaClient nymea;
  const auto all = [](const ReleaseWrite&) { return true; };
  EXPECT_EQ(ledger.release(nymea, *ledger.find("pv", "enableExportLimit"), all), ReleaseLedger::Settled::Released);
  EXPECT_EQ(ledger.release(nymea, *ledger.find("hp", "sgReadyMode"), all), ReleaseLedger::Settled::Released);
  EXPECT_THAT(ledger.take_given_back(), ElementsAre(::testing::HasSubstr("sgReadyMode")));
  EXPECT_TRUE(ledger.notes().empty());
}

}  // namespace
}  // namespace solvane
