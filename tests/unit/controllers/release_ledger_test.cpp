// The release ledger: notes kept in a private file per nymea server that
// changes only with them, a file it cannot trust counted as empty, and the
// start-up release of what no controller manages, settled by nymea's answer.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"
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

const ReleaseNote kBatteryForced{"bat", "enableForcePower", {{"efp-id", false}}};
const ReleaseNote kRodControlled{"rod", "activateControlConsumer", {{"acc-id", false}}};
const ReleaseNote kLpcSet{"bat", "activateLpc", {{"plc-id", 5000.0}, {"lpc-id", false}}};
const ReleaseNote kHpRaised{"hp", "sgReadyMode", {{"sgr-id", "Standard"}}};
constexpr const char* kServer = "nymea.local:4444";

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ReleaseLedgerTest, NotesOutliveTheLedgerAndTheFileChangesOnlyWithThem) {
  TempDir dir;
  FakeClock clock;
  const std::string path = ReleaseLedger::path_in(dir.file("state"), kServer);  // the directory is made on the first note
  {
    ReleaseLedger ledger(path, clock);
    EXPECT_TRUE(ledger.notes().empty());
    ledger.note(kBatteryForced);
    ledger.note(kRodControlled);
    // Removed behind its back: only a change writes the file again.
    fs::remove(path);
    ledger.note(kBatteryForced);
    ledger.drop("rod", "sgReadyMode");
    EXPECT_FALSE(fs::exists(path));
    ledger.note(kLpcSet);
    ledger.drop("rod", "activateControlConsumer");
  }
  ReleaseLedger reread(path, clock);
  EXPECT_THAT(reread.notes(), ElementsAre(kBatteryForced, kLpcSet));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Two daemons of one user, each with its own nymea, never share a ledger,
// whatever their host texts hold.
TEST(ReleaseLedgerTest, EachNymeaServerHasALedgerOfItsOwnInTheStateDirectory) {
  TempDir dir;
  FakeClock clock;
  const std::vector<std::string> servers = {"house-a.local:4444", "house-b.local:4444", "house-a.local:4445",
                                            "[fe80::1]:4444", "../../x:1", "a%3A4444:1", "a:4444:1"};
  std::vector<std::string> paths;
  for (const auto& server : servers) {
    SCOPED_TRACE(server);
    const auto path = ReleaseLedger::path_in(dir.path().string(), server);
    EXPECT_EQ(fs::path(path).parent_path(), dir.path());
    EXPECT_THAT(fs::path(path).filename().string(), ::testing::StartsWith("release-ledger-"));
    EXPECT_THAT(paths, ::testing::Not(::testing::Contains(path)));
    paths.push_back(path);
  }
  ReleaseLedger(paths[0], clock).note(kBatteryForced);
  ReleaseLedger(paths[1], clock).note(kRodControlled);
  EXPECT_THAT(ReleaseLedger(paths[0], clock).notes(), ElementsAre(kBatteryForced));
  EXPECT_THAT(ReleaseLedger(paths[1], clock).notes(), ElementsAre(kRodControlled));
}

TEST(ReleaseLedgerTest, AFileItCannotTrustCountsAsEmptyAndSaysWhy) {
  const std::string good = R"([{"thingId": "bat", "state": "x", "release": [{"stateTypeId": "s", "value": 1}]}])";
  struct Case {
    const char* name;
    std::string content;
    fs::perms file_extra = fs::perms::none;
    fs::perms dir_extra = fs::perms::none;
    const char* why;
    bool replaced = true;  // by the next note
  };
  const std::vector<Case> cases = {
      {"not JSON", "[{\"thingId\": ", {}, {}, "not a JSON list"},
      {"not a list", R"({"bat": []})", {}, {}, "not a JSON list"},
      {"no release writes", R"([{"thingId": "bat", "state": "enableForcePower", "release": []}])", {}, {}, "a note is not"},
      {"a write of an object", R"([{"thingId": "bat", "state": "x", "release": [{"stateTypeId": "s", "value": {}}]}])",
       {}, {}, "a release write is not"},
      {"group-writable", good, fs::perms::group_write, {}, "is writable by group or others"},
      {"larger than 1 MiB", "[" + std::string(ReleaseLedger::kMaxFileSize, ' ') + "]", {}, {}, "is larger than 1 MiB"},
      {"in a directory others can write", good, {}, fs::perms::others_write, "is writable by group or others", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    const std::string state = dir.file("state");
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all | c.dir_extra);
    const std::string path = ReleaseLedger::path_in(state, kServer);
    write_text(path, c.content);
    fs::permissions(path, c.file_extra, fs::perm_options::add);
    LogCapture log("solvane.controllers.release_ledger");
    ReleaseLedger ledger(path, clock);
    EXPECT_TRUE(ledger.notes().empty());
    EXPECT_THAT(log.text(), HasSubstr("counts as empty")) << log.text();
    EXPECT_THAT(log.text(), HasSubstr(c.why)) << log.text();
    ledger.note(kRodControlled);
    if (c.replaced) {
      EXPECT_THAT(ReleaseLedger(path, clock).notes(), ElementsAre(kRodControlled));
    } else {
      // Written nowhere others could swap it: the note lives for this run only.
      EXPECT_THAT(log.text(), HasSubstr("Cannot keep the release ledger")) << log.text();
      EXPECT_EQ(fs::file_size(path), c.content.size());
    }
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
      {"a thing nymea no longer lists",
       [](FakeNymeaClient& n) { n.refuse_actions("bat", "ThingErrorThingNotFound"); }, {"plc-id 5000.0"}, false,
       "WARNING - solvane.controllers.release_ledger Dropped the note of activateLpc of thing bat: nymea no longer "
       "lists the thing ('ThingErrorThingNotFound'), so there is nothing left to release."},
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
    const std::string path = ReleaseLedger::path_in(dir.path().string(), kServer);
    ReleaseLedger ledger(path, clock);
    ledger.note(kLpcSet);
    ledger.note(kHpRaised);
    FakeNymeaClient nymea;
    nymea.set_apply_actions(false);
    c.nymea(nymea);
    LogCapture log("solvane.controllers.release_ledger");

    EXPECT_EQ(ledger.release_unmanaged(nymea, [](const std::string& thing_id) { return thing_id == "hp"; }),
              c.kept ? 1u : 0u);
    std::vector<std::string> writes;
    for (const auto& call : nymea.calls_named("execute_action")) {
      EXPECT_EQ(call.args["thing_id"], "bat");  // the managed heat pump is left to its controller
      writes.push_back(call.args["state_type_id"].get<std::string>() + " " + call.args["value"].dump());
    }
    EXPECT_EQ(writes, c.writes);
    const std::vector<ReleaseNote> left = c.kept ? std::vector<ReleaseNote>{kLpcSet, kHpRaised}
                                                 : std::vector<ReleaseNote>{kHpRaised};
    EXPECT_EQ(ReleaseLedger(path, clock).notes(), left);
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
  }
}

// A refusal that lasts is said when it starts and then once a minute; the
// release that finally goes through ends it.
TEST(ReleaseLedgerTest, ARefusalThatLastsIsLoggedOnceAMinuteAndEnds) {
  TempDir dir;
  FakeClock clock;
  ReleaseLedger ledger(ReleaseLedger::path_in(dir.path().string(), kServer), clock);
  ledger.note(kBatteryForced);
  FakeNymeaClient nymea;
  nymea.refuse_actions("", "ThingErrorHardwareNotAvailable");
  LogCapture log("solvane.controllers.release_ledger");
  const auto unmanaged = [](const std::string&) { return false; };
  for (int cycle = 0; cycle < 240; ++cycle) {  // two minutes of cycles
    EXPECT_EQ(ledger.release_unmanaged(nymea, unmanaged), 1u);
    clock.advance(0.5);
  }
  EXPECT_EQ(log.lines().size(), 2u) << log.text();
  nymea.refuse_actions("", std::nullopt);
  EXPECT_EQ(ledger.release_unmanaged(nymea, unmanaged), 0u);
  EXPECT_THAT(ledger.notes(), IsEmpty());
  ASSERT_EQ(log.lines().size(), 4u) << log.text();
  EXPECT_EQ(log.lines()[2], "INFO - solvane.controllers.release_ledger Released enableForcePower of thing bat, left "
                            "forced by an earlier run that no longer manages it.");
  EXPECT_THAT(log.lines()[3], ::testing::StartsWith("WARNING - solvane.controllers.release_ledger Ended after 120 s: "
                                                    "nymea refused to release enableForcePower of thing bat"));
}

}  // namespace
}  // namespace solvane
