#include "solvane/controllers/house_file.hpp"

#include <openssl/evp.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/safe_file.hpp"

namespace solvane {

logging::Logger& house_memory_log() {
  static logging::Logger& log = logging::get_logger("solvane.controllers.release_ledger");
  return log;
}

double house_time(double posix_seconds) { return std::round(posix_seconds * 1000) / 1000; }

namespace {

using Json = nlohmann::ordered_json;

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

// A note without writes stands for a state forced of which nothing was read
// (an inverter's own limit that never came): nothing to give back. What the
// daemon wrote over it and when only help (to tell its owner's change, to
// keep a dwell): a member of them that cannot be read is left out, its name
// added to `unread`, and the note stays.
ReleaseNote parse_note(const Json& entry, std::vector<std::string>& unread) {
  if (!entry.is_object() || !is_text(entry, "thingId") || !is_text(entry, "state") || !entry.contains("release") ||
      !entry["release"].is_array() || !is_wait(entry, "unlistedFor") ||
      !is_wait(entry, "unwritableFor")) {
    throw ValueError("a note is not {\"thingId\", \"state\", \"release\": [writes]}");
  }
  ReleaseNote note{entry["thingId"].get<std::string>(), entry["state"].get<std::string>(), {},
                   entry.value("unlistedFor", 0.0), entry.value("unwritableFor", 0.0)};
  for (const auto& write : entry["release"]) note.release.push_back(parse_write(write));
  // One of an earlier version, which did not keep it, counts as not kept.
  const auto written = entry.find("written");
  note.written_known = written != entry.end() && written->is_array();
  if (note.written_known) {
    for (const auto& item : *written) {
      if (!item.is_object() || !is_text(item, "state") || !item.contains("value") || !item["value"].is_primitive() ||
          item["value"].is_null()) {
        note.written.clear();
        note.written_known = false;
        break;
      }
      note.written.emplace_back(item["state"].get<std::string>(), item["value"]);
    }
  }
  if (written != entry.end() && !note.written_known) unread.emplace_back("\"written\"");
  const auto at = entry.find("writtenAt");
  if (at != entry.end() && at->is_number() && std::isfinite(at->get<double>()) && *at > 0) {
    note.written_at = house_time(at->get<double>());
  } else if (at != entry.end()) {
    unread.emplace_back("\"writtenAt\"");
  }
  // Only a note that gives nothing back can force nothing.
  const auto forced = entry.find("forced");
  if (forced != entry.end() && forced->is_boolean() && (forced->get<bool>() || note.release.empty())) {
    note.forced = forced->get<bool>();
  } else if (forced != entry.end()) {
    unread.emplace_back("\"forced\"");
  }
  return note;
}

bool same_state(const ReleaseNote& a, const ReleaseNote& b) { return a.thing_id == b.thing_id && a.state == b.state; }

// What a house memory file holds, in either format. Format 1 named the server
// by its uuid or else its host; format 2 names the host beside the uuid and
// the time nymea answered it cannot write a state, and later also what the
// daemon wrote over a note ("written", which an older reader passes over).
struct Stored {
  Json format;
  NymeaIdentity nymea;  // as recorded; its host empty when none is
  std::vector<ReleaseNote> notes;
  // The notes of a state noted before, merged into the first.
  std::vector<std::string> duplicates;
  // The notes read without a member that could not be read, and which.
  std::vector<std::string> unread;

  bool known_format() const { return format == 1 || format == HouseFile::kFormat; }
  // Whether it is the memory of `nymea`: by its uuid, or by the host where
  // the server sends none.
  bool of(const NymeaIdentity& server) const {
    if (!server.uuid.empty()) return nymea.uuid == server.uuid;
    return nymea.uuid.empty() && nymea.host == server.host;
  }
};

// The file's format and, when it is one this version reads, the rest.
// ValueError for a file that is not a house memory file of that format.
Stored parse_house(const Json& json) {
  if (!json.is_object() || !json.contains("format")) throw ValueError("it is not a house memory with a format");
  Stored file{json["format"], {}, {}, {}, {}};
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
    std::vector<std::string> unread;
    ReleaseNote note = parse_note(entry, unread);
    if (!unread.empty()) {
      file.unread.push_back(fmt::format("{} of thing {} ({})", note.state, note.thing_id, fmt::join(unread, ", ")));
    }
    const auto noted = [&](const ReleaseNote& held) { return same_state(held, note); };
    if (std::any_of(file.notes.begin(), file.notes.end(), noted)) {
      file.duplicates.push_back(note.state + " of thing " + note.thing_id);
    } else {
      file.notes.push_back(std::move(note));
    }
  }
  // "takenOver", the identities an earlier version took notes from, is
  // ignored: notes now move, and the file they leave is set aside.
  return file;
}

// One line for the notes of the file at `path` read without a member.
void say_unread(const Stored& file, const std::string& path) {
  if (file.unread.empty()) return;
  house_memory_log().warning(
      "The house memory file {} holds notes with members that cannot be read: {}. Each is used without them.", path,
      fmt::join(file.unread, ", "));
}

// A file that cannot be read as a house memory file: what it is not, or its
// own reason where the error is about the file itself.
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
    if (note.unwritable_for > 0) entry["unwritableFor"] = std::floor(note.unwritable_for);
    if (note.written_known) {
      Json written = Json::array();
      for (const auto& [state, value] : note.written) written.push_back(Json{{"state", state}, {"value", value}});
      entry["written"] = std::move(written);
    }
    if (note.written_at > 0) entry["writtenAt"] = house_time(note.written_at);
    if (!note.forced) entry["forced"] = false;
    list.push_back(std::move(entry));
  }
  Json json{{"format", HouseFile::kFormat}, {"nymea", identity_json(nymea)}, {"notes", std::move(list)}};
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

// The names of house memory files in `dir` other than `own`, in name order;
// at most `limit` of the first kMaxListed found.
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

// Lets go of a house memory file held for a while.
struct LetGo {
  HouseLocks* locks;
  const std::string& path;
  ~LetGo() {
    if (locks != nullptr) locks->let_go(path);
  }
};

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

std::string HouseFile::file_name(const NymeaIdentity& nymea) {
  if (const auto uuid = canonical_uuid(nymea.uuid)) return "house-" + *uuid + ".json";
  return "house-" + hex_sha256(nymea.text()).substr(0, 32) + ".json";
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

// The lock sees only daemons that share a state directory: two servers with
// one uuid (one backup restored twice) need a directory each.
HouseFileHeld::HouseFileHeld(const std::string& path)
    : SolvaneError("Another running solvaned holds the house memory file " + path + " (its lock " +
                   HouseLocks::lock_file(path) +
                   "): one daemon per house memory file. Should that daemon steer another nymea server with the same "
                   "uuid (two restored from one backup), give this one a state directory of its own by setting "
                   "XDG_STATE_HOME (the state directory is $XDG_STATE_HOME/solvane)"),
      path_(path) {}

// ---------------------------------------------------------------- the file

HouseFile::HouseFile(const std::string& state_dir, NymeaIdentity nymea, Clock& clock, HouseLocks* locks)
    : state_dir_(state_dir),
      nymea_(std::move(nymea)),
      path_(state_dir + "/" + file_name(nymea_)),
      clock_(clock),
      locks_(locks) {
  if (locks_ == nullptr) return;
  bool held = false;
  try {
    held = locks_->hold(path_);
  } catch (const SafeFileError& error) {
    // Nothing can be kept there either: writing says so.
    held = true;
    house_memory_log().error(
        "Cannot lock the house memory file {}: {}. A second daemon on this house would not be refused.", path_,
        error.what());
  }
  if (!held) throw HouseFileHeld(path_);
  locks_->keep_only(path_);
}

std::vector<ReleaseNote> HouseFile::read() {
  Stored file;
  try {
    const auto content = read_private_file(path_, kMaxFileSize);
    if (!content) return {};
    file = parse_house(read_json(*content));
  } catch (const SafeFileError& error) {
    if (error.path() == path_) {
      set_aside(unusable_reason(error, path_));
    } else {
      // The directory: nothing there can be trusted nor kept.
      house_memory_log().error("The house memory file {} is not used: {}. It counts as empty.", path_, error.what());
    }
    return {};
  } catch (const std::exception& error) {
    set_aside(error.what());
    return {};
  }
  if (!file.known_format()) {
    set_aside(fmt::format("it has format {}, which this version does not read (it reads 1 and {})", file.format.dump(),
                          kFormat));
    return {};
  }
  if (!file.of(nymea_)) {
    set_aside(fmt::format("it belongs to another nymea server ({}), not to {}",
                          file.nymea.uuid.empty() && file.nymea.host.empty() ? "none named" : file.nymea.text(),
                          nymea_.text()));
    return {};
  }
  if (!file.duplicates.empty()) {
    house_memory_log().warning("The house memory file {} notes {} more than once: the first note of each is kept.",
                               path_, fmt::join(file.duplicates, ", "));
  }
  say_unread(file, path_);
  // The earlier format names no host beside a uuid: written now, the notes
  // can follow the house should its uuid change.
  if (file.format != kFormat) write(file.notes);
  return std::move(file.notes);
}

void HouseFile::set_aside(const std::string& why) {
  try {
    if (!check_private_dir(state_dir_)) return;
    const std::string aside = set_aside_file(path_, ".set-aside-" + utc_stamp(clock_.now()));
    house_memory_log().error(
        "The house memory file {} is not used: {}. It is set aside as {}, and a new house memory starts.", path_, why,
        aside);
  } catch (const SafeFileError& error) {
    file_left_ = true;
    house_memory_log().error(
        "The house memory file {} is not used: {}. It cannot be set aside ({}), so it is left as it is, and what "
        "this run notes is kept for this run only.",
        path_, why, error.what());
  }
}

bool HouseFile::write(const std::vector<ReleaseNote>& notes) {
  if (file_left_) return false;
  try {
    // The file is replaced only when what it holds changes.
    std::string text = dump(nymea_, notes);
    if (text == written_) return true;
    write_private_file(path_, text);
    written_ = std::move(text);
    return true;
  } catch (const SafeFileError& error) {
    if (!write_failure_logged_) {
      write_failure_logged_ = true;
      house_memory_log().error(
          "Cannot write the house memory file {}: {}. A crash would leave forced devices unreleased.", path_,
          error.path() == path_ ? error.reason() : error.what());
    }
    return false;
  }
}

void HouseFile::take_over(std::vector<ReleaseNote>& notes, const std::function<bool(const std::string&)>& listed) {
  if (nymea_.uuid.empty()) return;
  try {
    if (!check_private_dir(state_dir_)) return;
  } catch (const SafeFileError&) {
    return;  // said when the file was read
  }
  for (const auto& name : house_files(state_dir_, file_name(nymea_), kMaxCandidates)) {
    const std::string path = state_dir_ + "/" + name;
    Stored file;
    try {
      // Held by a running daemon: the memory of a house that is running.
      if (locks_ != nullptr && !locks_->hold(path)) continue;
    } catch (const SafeFileError& error) {
      house_memory_log().debug("Not looked at for notes of this house: {}: {}", path, error.what());
      continue;
    }
    // Held from the reading to the setting aside: no daemon starts on it meanwhile.
    const LetGo let_go{locks_, path};
    try {
      const auto content = read_private_file(path, kMaxFileSize);
      if (!content) continue;
      file = parse_house(read_json(*content));
    } catch (const std::exception& error) {
      house_memory_log().debug("Not looked at for notes of this house: {}: {}", path, error.what());
      continue;
    }
    // The host is named beside the uuid from format 2 on, and alone by a
    // server that sent no uuid.
    if (!file.known_format() || file.nymea.host != nymea_.host || file.of(nymea_)) continue;
    if (std::none_of(file.notes.begin(), file.notes.end(), [&](const ReleaseNote& n) { return listed(n.thing_id); })) {
      continue;
    }
    say_unread(file, path);
    std::size_t taken = 0;
    for (auto& note : file.notes) {
      if (std::any_of(notes.begin(), notes.end(), [&](const ReleaseNote& held) { return same_state(held, note); })) {
        continue;
      }
      notes.push_back(std::move(note));
      ++taken;
    }
    const std::string moved = fmt::format(
        "{} note(s) of this house from {}, the house memory file of {}: that server was reached at {} as {} is now, "
        "and its notes name things that this nymea lists.",
        taken, path, file.nymea.text(), nymea_.host, nymea_.text());
    // Set aside only once they are safely here: a crash in between leaves
    // them in both files, and the next start takes them again.
    if (!write(notes)) {
      house_memory_log().warning(
          "Took over {} They are kept for this run only, as {} cannot be written; the old file is left as it is.",
          moved, path_);
      continue;
    }
    try {
      const std::string aside = set_aside_file(path, ".set-aside-" + utc_stamp(clock_.now()));
      house_memory_log().warning("Moved {} They are kept in {} now; the old file is set aside as {}.", moved, path_,
                                 aside);
    } catch (const SafeFileError& error) {
      house_memory_log().error("Moved {} They are kept in {} now, but the old file cannot be set aside ({}): the next "
                               "start takes them again.",
                               moved, path_, error.what());
    }
  }
}

}  // namespace solvane
