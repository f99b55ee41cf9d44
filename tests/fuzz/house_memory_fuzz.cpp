// The house memory (the release ledger's file): whatever the file of this
// nymea, or of another one at the same address, holds, reading it, passes
// over its notes against a nymea that cannot write, refuses or takes the
// writes, and noting and releasing again never crash and never throw.
//
// Input: a house file.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_input.hpp"
#include "solvane/controllers/release_ledger.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"

namespace {

namespace fs = std::filesystem;

// One private directory for the whole run, emptied before each input and
// removed at the end.
const std::string& state_dir() {
  // Never destroyed: the exit handler still reads it.
  static const std::string& dir = *[] {
    auto* pattern = new std::string((fs::temp_directory_path() / "solvane-fuzz-XXXXXX").string());
    if (::mkdtemp(pattern->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(state_dir(), ignored);
    });
    return pattern;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  const std::string& dir = state_dir();
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  const std::string text(fuzzing::as_text(data, size));
  const NymeaIdentity nymea{"6c0ad2b1-3c8b-4f0e-9b1e-2f5a7d0c9e41", "nymea.local:4444"};
  write_file_atomic(dir + "/" + HouseFile::file_name(nymea), text);
  write_file_atomic(dir + "/" + HouseFile::file_name(NymeaIdentity{"", nymea.host}), text);

  testing::FakeClock clock;
  testing::FakeNymeaClient nycli;
  HouseLocks locks;
  ReleaseLedger ledger(dir, nymea, clock, &locks);
  ledger.set_action_lookup([](const std::string& thing_id, const std::string&) -> std::optional<bool> {
    if (thing_id.empty()) return std::nullopt;
    return thing_id.size() % 2 == 0;
  });
  const auto managed = [](const ReleaseNote& note) -> std::optional<std::string> {
    if (note.state.size() % 2 == 0) return std::nullopt;
    return note.thing_id;  // any text
  };
  ledger.set_thing_labels([](const std::string& thing_id) { return thing_id.size() % 3 == 0 ? "" : thing_id; });
  const auto listed = [](const std::string& thing_id) { return thing_id.rfind('x', 0) != 0; };
  const std::vector<std::optional<std::string>> answers = {"ThingErrorActionTypeNotFound",
                                                           "ThingErrorHardwareNotAvailable", std::nullopt};
  for (const auto& answer : answers) {
    nycli.refuse_actions("", answer);
    ledger.release_unmanaged(nycli, managed, listed);
    clock.advance(5);
  }
  const std::vector<ReleaseNote> notes = ledger.notes();
  for (const auto& note : notes) {
    ledger.note(note);
    ledger.release(nycli, note, [](const ReleaseWrite& write) { return !write.always; });
    ledger.seen_released(note.thing_id, note.state);
  }
  return 0;
}
