// The release ledger: notes kept in a private file that changes only with
// them, an unusable file counted as empty, and the start-up release of what no
// controller manages.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/errors.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using testing::FakeNymeaClient;
using testing::LogCapture;
using testing::TempDir;

const ReleaseNote kBatteryForced{"bat", "enableForcePower", {{"efp-id", false}}};
const ReleaseNote kRodControlled{"rod", "activateControlConsumer", {{"acc-id", false}}};
const ReleaseNote kLpcSet{"bat", "activateLpc", {{"plc-id", 5000.0}, {"lpc-id", false}}};

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ReleaseLedgerTest, NotesOutliveTheLedgerAndTheFileChangesOnlyWithThem) {
  TempDir dir;
  const std::string path = ReleaseLedger::path_in(dir.file("state"));  // the directory is made on the first note
  {
    ReleaseLedger ledger(path);
    EXPECT_TRUE(ledger.notes().empty());
    ledger.note(kBatteryForced);
    ledger.note(kRodControlled);
    // Removed behind its back: only a change writes the file again.
    std::filesystem::remove(path);
    ledger.note(kBatteryForced);
    ledger.drop("rod", "sgReadyMode");
    EXPECT_FALSE(std::filesystem::exists(path));
    ledger.note(kLpcSet);
    ledger.drop("rod", "activateControlConsumer");
  }
  ReleaseLedger reread(path);
  EXPECT_THAT(reread.notes(), ElementsAre(kBatteryForced, kLpcSet));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ReleaseLedgerTest, AnUnusableFileCountsAsEmptyAndTheNextNoteReplacesIt) {
  struct Case {
    const char* name;
    std::string content;
    std::filesystem::perms extra = std::filesystem::perms::none;
  };
  const std::vector<Case> cases = {
      {"not JSON", "[{\"thingId\": "},
      {"not a list", R"({"bat": []})"},
      {"no release writes", R"([{"thingId": "bat", "state": "enableForcePower", "release": []}])"},
      {"a write of an object", R"([{"thingId": "bat", "state": "x", "release": [{"stateTypeId": "s", "value": {}}]}])"},
      {"group-writable", R"([{"thingId": "bat", "state": "x", "release": [{"stateTypeId": "s", "value": 1}]}])",
       std::filesystem::perms::group_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = ReleaseLedger::path_in(dir.path().string());
    write_text(path, c.content);
    std::filesystem::permissions(path, c.extra, std::filesystem::perm_options::add);
    LogCapture log("solvane.controllers.release_ledger");
    ReleaseLedger ledger(path);
    EXPECT_TRUE(ledger.notes().empty());
    EXPECT_THAT(log.text(), ::testing::HasSubstr("counts as empty")) << log.text();
    ledger.note(kRodControlled);
    EXPECT_THAT(ReleaseLedger(path).notes(), ElementsAre(kRodControlled));
  }
}

TEST(ReleaseLedgerTest, OnlyUnmanagedNotesAreReleasedAndAFailedReleaseStaysNoted) {
  TempDir dir;
  const std::string path = ReleaseLedger::path_in(dir.path().string());
  ReleaseLedger ledger(path);
  ledger.note(kLpcSet);
  ledger.note(kRodControlled);
  ledger.note(ReleaseNote{"hp", "sgReadyMode", {{"sgr-id", "Standard"}}});
  FakeNymeaClient nymea;
  nymea.set_apply_actions(false);
  nymea.fail_next("execute_action", NymeaError("Not connected to nymea"));
  LogCapture log("solvane.controllers.release_ledger");

  EXPECT_EQ(ledger.release_unmanaged(nymea, [](const std::string& thing_id) { return thing_id == "hp"; }), 1u);
  std::vector<std::string> writes;
  for (const auto& call : nymea.calls_named("execute_action")) {
    writes.push_back(call.args["thing_id"].get<std::string>() + " " + call.args["state_type_id"].get<std::string>() +
                     " " + call.args["value"].dump());
  }
  // The battery's first write failed: its second is not sent and its note stays.
  EXPECT_THAT(writes, ElementsAre("bat plc-id 5000.0", "rod acc-id false"));
  EXPECT_THAT(ReleaseLedger(path).notes(), ElementsAre(kLpcSet, ReleaseNote{"hp", "sgReadyMode", {{"sgr-id", "Standard"}}}));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("Could not release activateLpc of thing bat")) << log.text();
}

}  // namespace
}  // namespace solvane
