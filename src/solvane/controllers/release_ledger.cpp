#include "solvane/controllers/release_ledger.hpp"

#include <openssl/evp.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"

namespace solvane {

namespace {

using Json = nlohmann::ordered_json;

constexpr double kRefusalLogInterval = 60;  // s
// Waiting time is written to the file at most this often (and when the ledger goes).
constexpr double kWaitSaveInterval = 3600;  // s
constexpr const char* kCannotWrite = "ThingErrorActionTypeNotFound";

logging::Logger& ledger_log() {
  static logging::Logger& log = logging::get_logger("solvane.controllers.release_ledger");
  return log;
}

std::string hex_sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw SolvaneError("SHA-256 is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// A UUID as 8-4-4-4-12 hex digits in lower case, or no value.
std::optional<std::string> canonical_uuid(std::string text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return text;
}

bool is_text(const Json& json, const char* key) {
  const auto found = json.find(key);
  return found != json.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// A release writes plain values only: what a forced state goes back to.
ReleaseWrite parse_write(const Json& json) {
  if (!json.is_object() || !is_text(json, "state") || !is_text(json, "stateTypeId") || !json.contains("value") ||
      !json["value"].is_primitive() || json["value"].is_null() ||
      (json.contains("always") && !json["always"].is_boolean())) {
    throw ValueError("a release write is not {\"state\": text, \"stateTypeId\": text, \"value\": plain value}");
  }
  return ReleaseWrite{json["state"].get<std::string>(), json["stateTypeId"].get<std::string>(), json["value"],
                      json.value("always", false)};
}

ReleaseNote parse_note(const Json& entry) {
  if (!entry.is_object() || !is_text(entry, "thingId") || !is_text(entry, "state") || !entry.contains("release") ||
      !entry["release"].is_array() || entry["release"].empty() ||
      (entry.contains("unlistedFor") && !(entry["unlistedFor"].is_number() && entry["unlistedFor"] >= 0))) {
    throw ValueError("a note is not {\"thingId\", \"state\", \"release\": [writes]}");
  }
  ReleaseNote note{entry["thingId"].get<std::string>(), entry["state"].get<std::string>(), {},
                   entry.value("unlistedFor", 0.0)};
  for (const auto& write : entry["release"]) note.release.push_back(parse_write(write));
  return note;
}

Json identity_json(const NymeaIdentity& nymea) {
  return nymea.uuid.empty() ? Json{{"host", nymea.host}} : Json{{"uuid", nymea.uuid}};
}

std::string dump(const NymeaIdentity& nymea, const std::vector<ReleaseNote>& notes) {
  Json list = Json::array();
  for (const auto& note : notes) {
    Json writes = Json::array();
    for (const auto& write : note.release) {
      Json entry{{"state", write.state}, {"stateTypeId", write.state_type_id}, {"value", write.value}};
      if (write.always) entry["always"] = true;
      writes.push_back(std::move(entry));
    }
    Json entry{{"thingId", note.thing_id}, {"state", note.state}, {"release", std::move(writes)}};
    if (note.unlisted_for > 0) entry["unlistedFor"] = std::floor(note.unlisted_for);
    list.push_back(std::move(entry));
  }
  const Json json{{"format", ReleaseLedger::kFormat}, {"nymea", identity_json(nymea)}, {"notes", std::move(list)}};
  // A thing id that is not UTF-8 must not make noting throw.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string subject(const std::string& state, const std::string& thing_id) { return state + " of thing " + thing_id; }

}  // namespace

// ---------------------------------------------------------------- identity

NymeaIdentity NymeaIdentity::of(const Json& hello, std::string host) {
  NymeaIdentity identity{{}, std::move(host)};
  const auto uuid = hello.is_object() ? hello.find("uuid") : hello.end();
  if (uuid != hello.end() && uuid->is_string() && !uuid->get_ref<const std::string&>().empty()) {
    const auto& text = uuid->get_ref<const std::string&>();
    identity.uuid = canonical_uuid(text).value_or("sha256:" + hex_sha256(text));
  }
  return identity;
}

std::string NymeaIdentity::text() const { return uuid.empty() ? "nymea at " + host : "nymea " + uuid; }

std::string ReleaseLedger::file_name(const NymeaIdentity& nymea) {
  if (const auto uuid = canonical_uuid(nymea.uuid)) return "house-" + *uuid + ".json";
  return "house-" + hex_sha256(nymea.text()).substr(0, 32) + ".json";
}

std::string ReleaseLedger::default_state_dir() {
  const std::string pins = WsNymeaClient::default_pin_file();
  return pins.substr(0, pins.rfind('/'));
}

// ---------------------------------------------------------------- the file

ReleaseLedger::ReleaseLedger(const std::string& state_dir, NymeaIdentity nymea, Clock& clock)
    : state_dir_(state_dir), nymea_(std::move(nymea)), path_(state_dir + "/" + file_name(nymea_)), clock_(clock) {
  read();
}

ReleaseLedger::~ReleaseLedger() {
  if (unsaved_wait_ <= 0) return;
  try {
    save();
  } catch (const std::exception&) {
    // save() logs what it cannot write; nothing may leave a destructor.
  }
}

void ReleaseLedger::read() {
  const auto unused = [&](const std::string& why) {
    ledger_log().error("The release ledger {} is not used: {}. It counts as empty.", path_, why);
    notes_.clear();
  };
  try {
    const auto content = read_private_file(path_, kMaxFileSize);
    if (!content) return;
    const Json json = Json::parse(*content, nullptr, false);
    if (json.is_discarded()) throw ValueError("it is not JSON");
    if (!json.is_object() || !json.contains("format")) throw ValueError("it is not a ledger with a format");
    if (json["format"] != kFormat) {
      file_left_ = true;
      ledger_log().error(
          "The release ledger {} has format {}, which this version does not read (it reads {}). It is left as it is, "
          "and what this run notes is kept for this run only.",
          path_, json["format"].dump(), kFormat);
      return;
    }
    if (!json.contains("nymea") || json["nymea"] != identity_json(nymea_)) {
      file_left_ = true;
      ledger_log().error(
          "The release ledger {} belongs to another nymea server ({}), not to {}. It is left as it is, and what this "
          "run notes is kept for this run only.",
          path_, json.contains("nymea") ? json["nymea"].dump() : "none named", nymea_.text());
      return;
    }
    if (!json.contains("notes") || !json["notes"].is_array()) throw ValueError("it holds no list of notes");
    for (const auto& entry : json["notes"]) notes_.push_back(parse_note(entry));
  } catch (const SafeFileError& error) {
    unused(error.path() == path_ ? "it " + error.reason() : error.what());
  } catch (const std::exception& error) {
    unused(error.what());
  }
}

void ReleaseLedger::save() {
  unsaved_wait_ = 0;
  if (file_left_) return;
  try {
    write_private_file(path_, dump(nymea_, notes_));
  } catch (const SafeFileError& error) {
    if (write_failure_logged_) return;
    write_failure_logged_ = true;
    ledger_log().error("Cannot keep the release ledger {}: {}. A crash would leave forced devices unreleased.", path_,
                       error.path() == path_ ? error.reason() : error.what());
  }
}

// ---------------------------------------------------------------- notes

const ReleaseNote* ReleaseLedger::find(const std::string& thing_id, const std::string& state) const {
  const auto found = std::find_if(notes_.begin(), notes_.end(), [&](const ReleaseNote& held) {
    return held.thing_id == thing_id && held.state == state;
  });
  return found == notes_.end() ? nullptr : &*found;
}

ReleaseNote* ReleaseLedger::held(const Key& key) { return const_cast<ReleaseNote*>(find(key.first, key.second)); }

void ReleaseLedger::note(ReleaseNote note) {
  const Key key{note.thing_id, note.state};
  refusal_ends(key, "It is forced again.");
  if (ReleaseNote* found = held(key)) {
    note.unlisted_for = found->unlisted_for;
    if (*found == note) return;
    *found = std::move(note);
  } else {
    notes_.push_back(std::move(note));
  }
  save();
}

void ReleaseLedger::drop(const Key& key) {
  waiting_.erase(key);
  const auto removed = std::erase_if(
      notes_, [&](const ReleaseNote& held) { return held.thing_id == key.first && held.state == key.second; });
  if (removed > 0) save();
}

// ---------------------------------------------------------------- releases

ReleaseLedger::Settled ReleaseLedger::release(NymeaClient& nycli, const ReleaseNote& note,
                                              const std::function<bool(const ReleaseWrite&)>& needed) {
  const Key key{note.thing_id, note.state};
  const auto refusal = refusals_.find(key);
  if (refusal != refusals_.end() && !closing_ && clock_.monotonic() < refusal->second.next_try) return Settled::Kept;
  std::optional<std::string> answer;
  for (const auto& write : note.release) {
    if (!needed(write)) continue;
    if (ledger_log().is_enabled_for(logging::DEBUG)) {
      ledger_log().debug("Releasing {}: {} to {}.", subject(note.state, note.thing_id), write.state, write.value.dump());
    }
    auto refused = nycli.try_execute_action(note.thing_id, write.state_type_id, write.value);
    if (refused && !answer) answer = std::move(refused);
    if (answer == kCannotWrite) break;
  }
  if (!answer) {
    refusal_ends(key, "Released now.");
    drop(key);
    return Settled::Released;
  }
  if (*answer == kCannotWrite && held(key) != nullptr) {
    refusal_ends(key, "Dropped: nymea cannot write that state.");
    ledger_log().warning(
        "Dropped the note of {}: nymea cannot write that state of the thing ({}), so there is nothing left to release.",
        subject(note.state, note.thing_id), pyfmt::py_repr(*answer));
    drop(key);
    return Settled::Dropped;
  }
  refused(key, *answer);
  return Settled::Kept;
}

void ReleaseLedger::seen_released(const std::string& thing_id, const std::string& state) {
  const Key key{thing_id, state};
  refusal_ends(key, "The state shows released now.");
  drop(key);
}

void ReleaseLedger::refused(const Key& key, const std::string& answer) {
  const double now = clock_.monotonic();
  auto [entry, started] = refusals_.try_emplace(key, Refusal{answer, now, now, now, 0});
  Refusal& refusal = entry->second;
  refusal.answer = answer;
  ++refusal.tries;
  // 1, 2, 4, 8, then every kMaxRetryInterval seconds.
  refusal.next_try = now + std::min(kMaxRetryInterval, std::ldexp(1.0, std::min(refusal.tries - 1, 8)));
  const std::string line = fmt::format("nymea refused to release {}: {}.{}", subject(key.second, key.first),
                                       pyfmt::py_repr(answer),
                                       held(key) != nullptr ? " It stays noted and is tried again." : "");
  if (started || now - refusal.last_logged >= kRefusalLogInterval) {
    refusal.last_logged = now;
    ledger_log().warning("{}", line);
  } else {
    ledger_log().debug("{} (again)", line);
  }
}

void ReleaseLedger::refusal_ends(const Key& key, const char* outcome) {
  if (refusals_.empty()) return;
  const auto found = refusals_.find(key);
  if (found == refusals_.end()) return;
  const Refusal& refusal = found->second;
  ledger_log().warning("Ended after {:.0f} s: nymea refused to release {}: {}, {} time{}. {}",
                       std::floor(clock_.monotonic() - refusal.since), subject(key.second, key.first),
                       pyfmt::py_repr(refusal.answer), refusal.tries, refusal.tries == 1 ? "" : "s", outcome);
  refusals_.erase(found);
}

std::size_t ReleaseLedger::release_unmanaged(NymeaClient& nycli,
                                             const std::function<bool(const ReleaseNote&)>& managed,
                                             const std::function<bool(const std::string&)>& listed) {
  const double now = clock_.monotonic();
  const double watched = last_pass_ ? now - *last_pass_ : 0.0;
  last_pass_ = now;
  // Run every cycle: most of them find every note managed.
  if (std::all_of(notes_.begin(), notes_.end(), managed)) return 0;
  std::vector<std::string> started_waiting;
  // A copy: settling a note changes the list.
  const std::vector<ReleaseNote> notes = notes_;
  std::size_t kept = 0;
  bool waited = false;
  for (const auto& note : notes) {
    if (managed(note)) continue;
    const Key key{note.thing_id, note.state};
    if (!listed(note.thing_id)) {
      ReleaseNote& waiting = *held(key);
      if (waiting_.insert(key).second) {
        started_waiting.push_back(subject(note.state, note.thing_id));
      } else {
        waiting.unlisted_for += watched;
        waited = true;
      }
      if (waiting.unlisted_for >= kUnlistedWait) {
        ledger_log().warning(
            "Dropped the note of {}: nymea has not listed the thing for {:.0f} days, so there is nothing left to "
            "release.",
            subject(note.state, note.thing_id), kUnlistedWait / 86400);
        drop(key);
        continue;
      }
      ++kept;
      continue;
    }
    if (waiting_.erase(key) > 0 || note.unlisted_for > 0) held(key)->unlisted_for = 0;
    Settled settled = Settled::Kept;
    try {
      settled = release(nycli, note, [](const ReleaseWrite&) { return true; });
    } catch (const NymeaConnectionLost&) {
      throw;  // every note stays; the EMS logs the lost connection once
    } catch (const std::exception& error) {
      ledger_log().warning("Could not release {}, left from an earlier run: {}. Tried again at the next start.",
                           subject(note.state, note.thing_id), error.what());
      ++kept;
      continue;
    }
    if (settled == Settled::Released) {
      ledger_log().info("Released {}, left forced by an earlier run that no longer manages it.",
                        subject(note.state, note.thing_id));
    } else if (settled == Settled::Kept) {
      ++kept;
    }
  }
  if (!started_waiting.empty()) {
    ledger_log().warning(
        "{} release note(s) wait for things that nymea does not list now: {}. Each is released once nymea lists its "
        "thing again, or dropped after {:.0f} days.",
        started_waiting.size(), fmt::join(started_waiting, ", "), kUnlistedWait / 86400);
  }
  // The time waited, once however many notes waited through it.
  if (waited) unsaved_wait_ += watched;
  if (unsaved_wait_ >= kWaitSaveInterval) save();
  return kept;
}

}  // namespace solvane
