#include "solvane/controllers/release_ledger.hpp"

#include <openssl/evp.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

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

bool is_wait(const Json& entry, const char* key) {
  return !entry.contains(key) || (entry[key].is_number() && entry[key] >= 0);
}

ReleaseNote parse_note(const Json& entry) {
  if (!entry.is_object() || !is_text(entry, "thingId") || !is_text(entry, "state") || !entry.contains("release") ||
      !entry["release"].is_array() || entry["release"].empty() || !is_wait(entry, "unlistedFor") ||
      !is_wait(entry, "unwritableFor")) {
    throw ValueError("a note is not {\"thingId\", \"state\", \"release\": [writes]}");
  }
  ReleaseNote note{entry["thingId"].get<std::string>(), entry["state"].get<std::string>(), {},
                   entry.value("unlistedFor", 0.0), entry.value("unwritableFor", 0.0)};
  for (const auto& write : entry["release"]) note.release.push_back(parse_write(write));
  return note;
}

std::string subject(const std::string& state, const std::string& thing_id) { return state + " of thing " + thing_id; }

// What a house file holds, in either format. Format 1 named the server by
// its uuid or else its host; format 2 names the host beside the uuid, the
// time nymea answered it cannot write a state, and the identities whose
// notes the house took over.
struct HouseFile {
  Json format;
  NymeaIdentity nymea;  // as recorded; its host empty when none is
  std::vector<ReleaseNote> notes;
  // The notes of a state noted before, merged into the first.
  std::vector<std::string> duplicates;
  std::vector<std::string> taken_over;

  bool known_format() const { return format == 1 || format == ReleaseLedger::kFormat; }
  // Whether it is the memory of `nymea`: by its uuid, or by the host where
  // the server sends none.
  bool of(const NymeaIdentity& server) const {
    if (!server.uuid.empty()) return nymea.uuid == server.uuid;
    return nymea.uuid.empty() && nymea.host == server.host;
  }
};

// The file's format and, when it is one this version reads, the rest.
// ValueError for a file that is not a house file of that format.
HouseFile parse_house(const Json& json) {
  if (!json.is_object() || !json.contains("format")) throw ValueError("it is not a ledger with a format");
  HouseFile file{json["format"], {}, {}, {}, {}};
  if (!file.known_format()) return file;
  const auto nymea = json.find("nymea");
  if (nymea == json.end() || !nymea->is_object()) throw ValueError("it names no nymea server");
  for (const auto& [key, field] : {std::pair{"uuid", &file.nymea.uuid}, std::pair{"host", &file.nymea.host}}) {
    if (!nymea->contains(key)) continue;
    if (!(*nymea)[key].is_string()) throw ValueError("it names no nymea server");
    *field = (*nymea)[key].get<std::string>();
  }
  if (!json.contains("notes") || !json["notes"].is_array()) throw ValueError("it holds no list of notes");
  for (const auto& entry : json["notes"]) {
    ReleaseNote note = parse_note(entry);
    const bool known = std::any_of(file.notes.begin(), file.notes.end(), [&](const ReleaseNote& held) {
      return held.thing_id == note.thing_id && held.state == note.state;
    });
    if (known) {
      file.duplicates.push_back(subject(note.state, note.thing_id));
    } else {
      file.notes.push_back(std::move(note));
    }
  }
  if (json.contains("takenOver")) {
    const Json& taken = json["takenOver"];
    if (!taken.is_array() || !std::all_of(taken.begin(), taken.end(), [](const Json& id) { return id.is_string(); })) {
      throw ValueError("its list of identities taken over is not a list of texts");
    }
    for (const auto& id : taken) file.taken_over.push_back(id.get<std::string>());
  }
  return file;
}

// A file that cannot be read as a house file: what it is not, or its own
// reason where the error is about the file itself.
std::string unusable_reason(const std::exception& error, const std::string& path) {
  if (const auto* file_error = dynamic_cast<const SafeFileError*>(&error)) {
    return file_error->path() == path ? "it " + file_error->reason() : file_error->what();
  }
  return error.what();
}

Json read_json(const std::string& content) {
  Json json = Json::parse(content, nullptr, false);
  if (json.is_discarded()) throw ValueError("it is not JSON");
  return json;
}

Json identity_json(const NymeaIdentity& nymea) {
  Json json = Json::object();
  if (!nymea.uuid.empty()) json["uuid"] = nymea.uuid;
  json["host"] = nymea.host;
  return json;
}

std::string dump(const NymeaIdentity& nymea, const std::vector<ReleaseNote>& notes,
                 const std::vector<std::string>& taken_over) {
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
    if (note.unwritable_for > 0) entry["unwritableFor"] = std::floor(note.unwritable_for);
    list.push_back(std::move(entry));
  }
  Json json{{"format", ReleaseLedger::kFormat}, {"nymea", identity_json(nymea)}, {"notes", std::move(list)}};
  if (!taken_over.empty()) json["takenOver"] = taken_over;
  // A thing id that is not UTF-8 must not make noting throw.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// "20240621T120000Z": when a file was set aside.
std::string utc_stamp(double posix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(posix_seconds));
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return "0";
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc));
}

// The names of house files in `dir` other than `own`, in name order; at
// most `limit` of the first kMaxListed found.
constexpr std::size_t kMaxListed = 256;
std::vector<std::string> house_files(const std::string& dir, const std::string& own, std::size_t limit) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return names;
  for (const auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (name == own || !name.starts_with("house-") || !name.ends_with(".json")) continue;
    names.push_back(std::move(name));
    if (names.size() >= kMaxListed) break;
  }
  std::sort(names.begin(), names.end());
  if (names.size() > limit) names.resize(limit);
  return names;
}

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

// ---------------------------------------------------------------- locks

HouseLocks::HouseLocks() = default;
HouseLocks::~HouseLocks() = default;

bool HouseLocks::hold(const std::string& path) {
  if (held_.count(path) != 0) return true;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  ensure_private_dir(dir);
  check_private_dir(dir);
  auto lock = std::make_unique<OwnedFd>();
  if (!try_lock_file(lock_file(path), *lock)) return false;
  held_.emplace(path, std::move(lock));
  return true;
}

void HouseLocks::let_go(const std::string& path) { held_.erase(path); }

void HouseLocks::keep_only(const std::string& path) {
  std::erase_if(held_, [&](const auto& entry) { return entry.first != path; });
}

HouseFileHeld::HouseFileHeld(const std::string& path)
    : SolvaneError("Another running solvaned holds the house memory " + path + " (its lock " +
                   HouseLocks::lock_file(path) + "): one daemon per house"),
      path_(path) {}

// ---------------------------------------------------------------- the file

ReleaseLedger::ReleaseLedger(const std::string& state_dir, NymeaIdentity nymea, Clock& clock, HouseLocks* locks)
    : state_dir_(state_dir),
      nymea_(std::move(nymea)),
      path_(state_dir + "/" + file_name(nymea_)),
      clock_(clock),
      locks_(locks) {
  if (locks_ != nullptr) {
    bool held = false;
    try {
      held = locks_->hold(path_);
    } catch (const SafeFileError& error) {
      // Nothing can be kept there either: saving says so.
      held = true;
      ledger_log().error("Cannot lock the release ledger {}: {}. A second daemon on this house would not be refused.",
                         path_, error.what());
    }
    if (!held) throw HouseFileHeld(path_);
    locks_->keep_only(path_);
  }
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
  HouseFile file;
  try {
    const auto content = read_private_file(path_, kMaxFileSize);
    if (!content) return;
    file = parse_house(read_json(*content));
  } catch (const SafeFileError& error) {
    if (error.path() == path_) {
      set_aside(unusable_reason(error, path_));
    } else {
      // The directory: nothing there can be trusted nor kept.
      ledger_log().error("The release ledger {} is not used: {}. It counts as empty.", path_, error.what());
    }
    return;
  } catch (const std::exception& error) {
    set_aside(error.what());
    return;
  }
  if (!file.known_format()) {
    set_aside(fmt::format("it has format {}, which this version does not read (it reads 1 and {})", file.format.dump(),
                          kFormat));
    return;
  }
  if (!file.of(nymea_)) {
    set_aside(fmt::format("it belongs to another nymea server ({}), not to {}",
                          file.nymea.uuid.empty() && file.nymea.host.empty() ? "none named" : file.nymea.text(),
                          nymea_.text()));
    return;
  }
  notes_ = std::move(file.notes);
  taken_over_ = std::move(file.taken_over);
  if (!file.duplicates.empty()) {
    ledger_log().warning("The release ledger {} notes {} more than once: the first note of each is kept.", path_,
                         fmt::join(file.duplicates, ", "));
  }
  // The earlier format names no host beside a uuid: written now, the notes
  // can follow the house should its uuid change.
  if (file.format != kFormat) save();
}

void ReleaseLedger::set_aside(const std::string& why) {
  try {
    if (!check_private_dir(state_dir_)) return;
    const std::string aside = set_aside_file(path_, ".set-aside-" + utc_stamp(clock_.now()));
    ledger_log().error("The release ledger {} is not used: {}. It is set aside as {}, and a new one starts.", path_,
                       why, aside);
  } catch (const SafeFileError& error) {
    file_left_ = true;
    ledger_log().error(
        "The release ledger {} is not used: {}. It cannot be set aside ({}), so it is left as it is, and what this "
        "run notes is kept for this run only.",
        path_, why, error.what());
  }
}

void ReleaseLedger::save() {
  unsaved_wait_ = 0;
  if (file_left_) return;
  try {
    write_private_file(path_, dump(nymea_, notes_, taken_over_));
  } catch (const SafeFileError& error) {
    if (write_failure_logged_) return;
    write_failure_logged_ = true;
    ledger_log().error("Cannot keep the release ledger {}: {}. A crash would leave forced devices unreleased.", path_,
                       error.path() == path_ ? error.reason() : error.what());
  }
}

void ReleaseLedger::take_over(const std::function<bool(const std::string&)>& listed) {
  if (nymea_.uuid.empty()) return;
  try {
    if (!check_private_dir(state_dir_)) return;
  } catch (const SafeFileError&) {
    return;  // said when the ledger was read
  }
  for (const auto& name : house_files(state_dir_, file_name(nymea_), kMaxCandidates)) {
    const std::string path = state_dir_ + "/" + name;
    HouseFile file;
    try {
      // Held by a running daemon: the memory of a house that is running.
      if (locks_ != nullptr && !locks_->hold(path)) continue;
      const auto content = read_private_file(path, kMaxFileSize);
      if (locks_ != nullptr) locks_->let_go(path);
      if (!content) continue;
      file = parse_house(read_json(*content));
    } catch (const std::exception& error) {
      if (locks_ != nullptr) locks_->let_go(path);
      ledger_log().debug("Not looked at for notes of this house: {}: {}", path, error.what());
      continue;
    }
    // The host is named beside the uuid from format 2 on, and alone by a
    // server that sent no uuid.
    if (!file.known_format() || file.nymea.host != nymea_.host || file.of(nymea_)) continue;
    const std::string whose = file.nymea.text();
    if (std::find(taken_over_.begin(), taken_over_.end(), whose) != taken_over_.end()) continue;
    if (std::none_of(file.notes.begin(), file.notes.end(), [&](const ReleaseNote& n) { return listed(n.thing_id); })) {
      continue;
    }
    std::size_t taken = 0;
    for (auto& note : file.notes) {
      if (find(note.thing_id, note.state) != nullptr) continue;
      notes_.push_back(std::move(note));
      ++taken;
    }
    taken_over_.push_back(whose);
    if (taken_over_.size() > kMaxCandidates) taken_over_.erase(taken_over_.begin());
    save();
    ledger_log().warning(
        "Took over {} note(s) of this house from {}, the release ledger of {}: that server was reached at {} as {} is "
        "now, and its notes name things that this nymea lists. They are kept in {} now; the old file is left as it "
        "is.",
        taken, path, whose, nymea_.host, nymea_.text(), path_);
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
  // Nothing is left to try again.
  refusals_.erase(key);
  const auto removed = std::erase_if(
      notes_, [&](const ReleaseNote& held) { return held.thing_id == key.first && held.state == key.second; });
  if (removed > 0) save();
}

// ---------------------------------------------------------------- releases

ReleaseLedger::Settled ReleaseLedger::release(NymeaClient& nycli, const ReleaseNote& note,
                                              const std::function<bool(const ReleaseWrite&)>& needed) {
  // A refused release is the ledger's to try again, once per back-off.
  if (!closing_ && refusals_.count(Key{note.thing_id, note.state}) != 0) return Settled::Kept;
  return attempt(nycli, note, needed);
}

ReleaseLedger::Settled ReleaseLedger::attempt(NymeaClient& nycli, const ReleaseNote& note,
                                              const std::function<bool(const ReleaseWrite&)>& needed) {
  // `note` may be the held one, which settling drops.
  const Key key{note.thing_id, note.state};
  std::optional<std::string> answer;
  std::vector<std::string> refused_writes;
  std::vector<std::string> not_described;
  for (const auto& write : note.release) {
    if (!needed(write)) continue;
    if (ledger_log().is_enabled_for(logging::DEBUG)) {
      ledger_log().debug("Releasing {}: {} to {}.", subject(key.second, key.first), write.state, write.value.dump());
    }
    auto refused = nycli.try_execute_action(key.first, write.state_type_id, write.value);
    if (!refused) continue;
    // nymea cannot write it: nothing to give back, when its own description
    // of the thing agrees; a plugin still loading answers the same.
    if (*refused == kCannotWrite && action_lookup_ && action_lookup_(key.first, write.state_type_id) == false) {
      not_described.push_back(write.state);
      continue;
    }
    refused_writes.push_back(write.state_type_id);
    if (!answer) answer = std::move(refused);
  }
  if (!answer) {
    if (not_described.empty()) {
      refusal_ends(key, "Released now.");
      drop(key);
      return Settled::Released;
    }
    refusal_ends(key, "Dropped: nymea shows no such action.");
    ledger_log().warning(
        "Dropped the note of {}: nymea's description of the thing shows no action for {} ({}), so there is nothing "
        "left to release.",
        subject(key.second, key.first), fmt::join(not_described, ", "), pyfmt::py_repr(kCannotWrite));
    drop(key);
    return Settled::Dropped;
  }
  refused(key, *answer, std::move(refused_writes));
  const ReleaseNote* held_note = held(key);
  if (held_note != nullptr && held_note->unwritable_for >= kUnlistedWait) {
    refusal_ends(key, "Dropped.");
    ledger_log().warning(
        "Dropped the note of {}: nymea has answered for {:.0f} days that it cannot write that state ({}), so there is "
        "nothing left to release.",
        subject(key.second, key.first), kUnlistedWait / 86400, pyfmt::py_repr(kCannotWrite));
    drop(key);
    return Settled::Dropped;
  }
  return Settled::Kept;
}

void ReleaseLedger::seen_released(const std::string& thing_id, const std::string& state) {
  const Key key{thing_id, state};
  refusal_ends(key, "The state shows released now.");
  drop(key);
}

void ReleaseLedger::refused(const Key& key, const std::string& answer, std::vector<std::string> writes) {
  const double now = clock_.monotonic();
  auto [entry, started] = refusals_.try_emplace(key, Refusal{answer, {}, now, now, now, now, 0});
  Refusal& refusal = entry->second;
  if (ReleaseNote* note = held(key)) {
    // Counted from one such answer to the next, across runs.
    if (answer != kCannotWrite) {
      note->unwritable_for = 0;
    } else if (!started && refusal.answer == kCannotWrite) {
      note->unwritable_for += now - refusal.last_try;
      unsaved_wait_ += now - refusal.last_try;
    }
  }
  refusal.answer = answer;
  refusal.writes = std::move(writes);
  refusal.last_try = now;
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
  if (!looked_for_house_) {
    looked_for_house_ = true;
    take_over(listed);
  }
  // Run every cycle: most of them find every note managed and none refused.
  if (refusals_.empty() && std::all_of(notes_.begin(), notes_.end(), managed)) return 0;
  std::vector<std::string> started_waiting;
  // A copy: settling a note changes the list.
  const std::vector<ReleaseNote> notes = notes_;
  std::size_t kept = 0;
  bool waited = false;
  for (const auto& note : notes) {
    const Key key{note.thing_id, note.state};
    const bool unmanaged = !managed(note);
    const auto refusal = refusals_.find(key);
    if (!unmanaged && refusal == refusals_.end()) continue;
    // Settled meanwhile (by the release of an earlier note).
    ReleaseNote* still = held(key);
    if (still == nullptr) continue;
    if (!listed(note.thing_id)) {
      if (waiting_.insert(key).second) {
        started_waiting.push_back(subject(note.state, note.thing_id));
      } else {
        still->unlisted_for += watched;
        waited = true;
      }
      if (still->unlisted_for >= kUnlistedWait) {
        refusal_ends(key, "Dropped.");
        ledger_log().warning(
            "Dropped the note of {}: nymea has not listed the thing for {:.0f} days, so there is nothing left to "
            "release.",
            subject(note.state, note.thing_id), kUnlistedWait / 86400);
        drop(key);
        continue;
      }
      if (unmanaged) ++kept;
      continue;
    }
    if (waiting_.erase(key) > 0 || still->unlisted_for > 0) still->unlisted_for = 0;
    if (refusal != refusals_.end() && !closing_ && now < refusal->second.next_try) {
      if (unmanaged) ++kept;
      continue;
    }
    // What nymea took of a release is not sent again.
    const std::vector<std::string> retried =
        refusal != refusals_.end() ? refusal->second.writes : std::vector<std::string>{};
    const auto needed = [&](const ReleaseWrite& write) {
      return retried.empty() || std::find(retried.begin(), retried.end(), write.state_type_id) != retried.end();
    };
    Settled settled = Settled::Kept;
    try {
      settled = attempt(nycli, note, needed);
    } catch (const NymeaConnectionLost&) {
      throw;  // every note stays; the EMS logs the lost connection once
    } catch (const std::exception& error) {
      if (unmanaged) {
        ledger_log().warning("Could not release {}, left from an earlier run: {}. Tried again at the next start.",
                             subject(note.state, note.thing_id), error.what());
        ++kept;
      } else {
        ledger_log().warning("Could not try again to release {}: {}. It stays noted.",
                             subject(note.state, note.thing_id), error.what());
        const auto again = refusals_.find(key);
        if (again != refusals_.end()) again->second.next_try = now + kMaxRetryInterval;
      }
      continue;
    }
    if (!unmanaged) continue;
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
