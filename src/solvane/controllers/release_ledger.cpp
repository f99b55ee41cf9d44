#include "solvane/controllers/release_ledger.hpp"

#include <algorithm>
#include <exception>

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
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

// nymea's answers after which nothing is left to release: the thing is gone,
// or it has no such state to write.
const char* gone_reason(const std::string& refusal) {
  if (refusal == "ThingErrorThingNotFound") return "nymea no longer lists the thing";
  if (refusal == "ThingErrorActionTypeNotFound") return "nymea cannot write that state of the thing";
  return nullptr;
}

// A server key as a file name: letters, digits, dots and dashes as they are,
// every other byte as %XX, so that no two servers share a file.
std::string file_name_of(const std::string& server) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : server) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (plain) {
      name += c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
  }
  return name;
}

}  // namespace

ReleaseLedger::ReleaseLedger(std::string path, Clock& clock)
    : path_(std::move(path)), clock_(clock), refused_(logging::WARNING) {
  const auto unused = [&](const std::string& why) {
    ledger_log().error("The release ledger {} is not used: {}. It counts as empty.", path_, why);
    notes_.clear();
  };
  try {
    if (const auto content = read_private_file(path_, kMaxFileSize)) notes_ = parse_notes(*content);
  } catch (const SafeFileError& error) {
    unused(error.path() == path_ ? "it " + error.reason() : error.what());
  } catch (const std::exception& error) {
    unused(error.what());
  }
}

std::string ReleaseLedger::path_in(const std::string& state_dir, const std::string& server) {
  return state_dir + "/release-ledger-" + file_name_of(server) + ".json";
}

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

bool ReleaseLedger::has_note(const std::string& thing_id, const std::string& state) const {
  return std::any_of(notes_.begin(), notes_.end(),
                     [&](const ReleaseNote& held) { return held.thing_id == thing_id && held.state == state; });
}

bool ReleaseLedger::released(const std::string& thing_id, const std::string& state,
                             const std::optional<std::string>& refusal) {
  const std::string subject = thing_id + " " + state;
  const double now = clock_.monotonic();
  if (!refusal) {
    refused_.ends(ledger_log(), now, subject);
    drop(thing_id, state);
    return true;
  }
  if (const char* reason = gone_reason(*refusal)) {
    if (has_note(thing_id, state)) {
      refused_.ends(ledger_log(), now, subject);
      ledger_log().warning("Dropped the note of {} of thing {}: {} ({}), so there is nothing left to release.", state,
                           thing_id, reason, pyfmt::py_repr(*refusal));
      drop(thing_id, state);
    } else {
      // A release written every cycle: said when it starts and once a minute.
      refused_.holds(ledger_log(), now, {.subject = subject}, "Could not release {} of thing {}: {} ({}).", state,
                     thing_id, reason, pyfmt::py_repr(*refusal));
    }
    return true;
  }
  refused_.holds(ledger_log(), now, {.subject = subject}, "nymea refused to release {} of thing {}: {}.{}", state,
                 thing_id, pyfmt::py_repr(*refusal),
                 has_note(thing_id, state) ? " It stays noted and is tried again." : "");
  return false;
}

std::size_t ReleaseLedger::release_unmanaged(NymeaClient& nycli,
                                             const std::function<bool(const std::string&)>& managed) {
  // A copy: settling a note changes the list.
  const std::vector<ReleaseNote> notes = notes_;
  std::size_t kept = 0;
  for (const auto& note : notes) {
    if (managed(note.thing_id)) continue;
    std::optional<std::string> refusal;
    try {
      for (const auto& write : note.release) {
        auto refused = nycli.try_execute_action(note.thing_id, write.state_type_id, write.value);
        if (refused && !refusal) refusal = std::move(refused);
        if (refusal && gone_reason(*refusal) != nullptr) break;
      }
    } catch (const std::exception& error) {
      ledger_log().warning("Could not release {} of thing {}, left from an earlier run: {}. Tried again at the next start.",
                           note.state, note.thing_id, error.what());
      ++kept;
      continue;
    }
    if (!refusal) {
      ledger_log().info("Released {} of thing {}, left forced by an earlier run that no longer manages it.", note.state,
                        note.thing_id);
    }
    if (!released(note.thing_id, note.state, refusal)) ++kept;
  }
  return kept;
}

void ReleaseLedger::save() {
  try {
    write_private_file(path_, dump_notes(notes_));
  } catch (const SafeFileError& error) {
    if (write_failure_logged_) return;
    write_failure_logged_ = true;
    ledger_log().error("Cannot keep the release ledger {}: {}. A crash would leave forced devices unreleased.", path_,
                       error.path() == path_ ? error.reason() : error.what());
  }
}

}  // namespace solvane
