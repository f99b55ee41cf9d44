#include "solvane/controllers/release_ledger.hpp"

#include <algorithm>
#include <exception>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/nymea/nymea_client.hpp"

namespace solvane {

namespace {

using Json = nlohmann::ordered_json;

logging::Logger& ledger_log() {
  static logging::Logger& log = logging::get_logger("solvane.controllers.release_ledger");
  return log;
}

bool is_text(const Json& json, const char* key) {
  const auto found = json.find(key);
  return found != json.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// A release writes plain values only: what a forced state goes back to.
ReleaseWrite parse_write(const Json& json) {
  if (!json.is_object() || !is_text(json, "stateTypeId") || !json.contains("value") ||
      !json["value"].is_primitive() || json["value"].is_null()) {
    throw ValueError("a release write is not {\"stateTypeId\": text, \"value\": plain value}");
  }
  return ReleaseWrite{json["stateTypeId"].get<std::string>(), json["value"]};
}

std::vector<ReleaseNote> parse_notes(const std::string& content) {
  const Json json = Json::parse(content, nullptr, false);
  if (!json.is_array()) throw ValueError("not a JSON list");
  std::vector<ReleaseNote> notes;
  for (const auto& entry : json) {
    if (!entry.is_object() || !is_text(entry, "thingId") || !is_text(entry, "state") || !entry.contains("release") ||
        !entry["release"].is_array() || entry["release"].empty()) {
      throw ValueError("a note is not {\"thingId\", \"state\", \"release\": [writes]}");
    }
    ReleaseNote note{entry["thingId"].get<std::string>(), entry["state"].get<std::string>(), {}};
    for (const auto& write : entry["release"]) note.release.push_back(parse_write(write));
    notes.push_back(std::move(note));
  }
  return notes;
}

std::string dump_notes(const std::vector<ReleaseNote>& notes) {
  Json json = Json::array();
  for (const auto& note : notes) {
    Json writes = Json::array();
    for (const auto& write : note.release) writes.push_back({{"stateTypeId", write.state_type_id}, {"value", write.value}});
    json.push_back({{"thingId", note.thing_id}, {"state", note.state}, {"release", std::move(writes)}});
  }
  // A thing id that is not UTF-8 must not make noting throw.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

ReleaseLedger::ReleaseLedger(std::string path) : path_(std::move(path)) {
  try {
    if (const auto content = read_trusted_file(path_)) notes_ = parse_notes(*content);
  } catch (const std::exception& error) {
    ledger_log().error("The release ledger {} is not used: {}. It counts as empty.", path_, error.what());
    notes_.clear();
  }
}

std::string ReleaseLedger::path_in(const std::string& state_dir) { return state_dir + "/release-ledger.json"; }

void ReleaseLedger::note(ReleaseNote note) {
  const auto same = [&](const ReleaseNote& held) { return held.thing_id == note.thing_id && held.state == note.state; };
  const auto found = std::find_if(notes_.begin(), notes_.end(), same);
  if (found != notes_.end()) {
    if (*found == note) return;
    *found = std::move(note);
  } else {
    notes_.push_back(std::move(note));
  }
  save();
}

void ReleaseLedger::drop(const std::string& thing_id, const std::string& state) {
  const auto removed = std::erase_if(
      notes_, [&](const ReleaseNote& held) { return held.thing_id == thing_id && held.state == state; });
  if (removed > 0) save();
}

std::size_t ReleaseLedger::release_unmanaged(NymeaClient& nycli,
                                             const std::function<bool(const std::string&)>& managed) {
  std::vector<ReleaseNote> released;
  for (const auto& note : notes_) {
    if (managed(note.thing_id)) continue;
    try {
      for (const auto& write : note.release) nycli.execute_action(note.thing_id, write.state_type_id, write.value);
    } catch (const std::exception& error) {
      ledger_log().warning("Could not release {} of thing {}, left from an earlier run: {}. Tried again at the next start.",
                           note.state, note.thing_id, error.what());
      continue;
    }
    ledger_log().info("Released {} of thing {}, left forced by an earlier run that no longer manages it.", note.state,
                      note.thing_id);
    released.push_back(note);
  }
  if (released.empty()) return 0;
  std::erase_if(notes_, [&](const ReleaseNote& held) {
    return std::find(released.begin(), released.end(), held) != released.end();
  });
  save();
  return released.size();
}

void ReleaseLedger::save() {
  try {
    const auto slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) ensure_private_dir(path_.substr(0, slash));
    write_file_atomic(path_, dump_notes(notes_));
  } catch (const SafeFileError& error) {
    if (write_failure_logged_) return;
    write_failure_logged_ = true;
    ledger_log().error("Cannot keep the release ledger {}: {}. A crash would leave forced devices unreleased.", path_,
                       error.reason());
  }
}

}  // namespace solvane
