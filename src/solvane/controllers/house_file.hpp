#pragma once
// The house memory file: what the daemon remembers about one nymea server's
// house, in a private file of the state directory named after the server's
// identity (the uuid of its JSONRPC.Hello; the host only where it sends
// none), of bounded length, with a format version, read with a size limit and
// only from a directory nobody else can change, and held by one running
// daemon at a time. Here: its form, reading and writing, setting aside a file
// that cannot be used, the locks, and the take-over of notes from the file of
// this house's former identity. What the notes are for: release_ledger.hpp.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/errors.hpp"

namespace solvane {

class Clock;
class OwnedFd;

namespace logging {
class Logger;
}

// One write of a release: the writable state (its name and its type id, which
// is nymea's action type id) and the value that hands it back. `always`: sent
// at every release, even when the device shows that value already (a switch
// that is refreshed while released).
struct ReleaseWrite {
  std::string state;
  std::string state_type_id;
  nlohmann::ordered_json value;
  bool always = false;

  bool operator==(const ReleaseWrite&) const = default;
};

struct ReleaseNote {
  std::string thing_id;
  std::string state;  // the state forced, e.g. "enableForcePower"
  // Empty where nothing of what the state had was read: nothing to give back.
  std::vector<ReleaseWrite> release;
  // Seconds the daemon has watched nymea not list the thing.
  double unlisted_for = 0;
  // Seconds nymea has answered that it cannot write the state while its
  // description of the thing still shows the action.
  double unwritable_for = 0;
  // What the daemon wrote over the noted values that a reading may still
  // show, per state oldest first: the last of its own a reading showed and
  // each written since. A restart tells the owner's change by it.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> written = {};
  // False for a note of an earlier version, which did not keep `written`.
  bool written_known = true;
  // When the daemon last wrote the forced value (POSIX s, to the whole
  // millisecond: as the file keeps it); 0: not kept. Kept as first noted.
  double written_at = 0;
  // False: nothing is forced; the note keeps only when the daemon moved the
  // state to its device's own operation and from what (a heat pump's
  // SG-Ready Standard: `written` holds the level left, then Standard), for
  // the dwell after a restart. Its `release` is empty: nothing is given back,
  // at a stop or at a start, and it is no note of a state forced.
  bool forced = true;

  bool operator==(const ReleaseNote&) const = default;
};

// A time as the house memory keeps it: to the whole millisecond, so that one
// read back is the one noted.
double house_time(double posix_seconds);

// The nymea server a house memory belongs to: one server under any host name
// is one house, two servers are two.
struct NymeaIdentity {
  // The uuid its JSONRPC.Hello answered: lower case without braces when it is
  // a UUID, else "sha256:" and the hash of the text; empty when it sent none.
  std::string uuid;
  // "host:port" as it is reached; what counts only without a uuid.
  std::string host;

  static NymeaIdentity of(const nlohmann::ordered_json& hello, std::string host);
  // "nymea <uuid>" or "nymea at <host>".
  std::string text() const;

  bool operator==(const NymeaIdentity&) const = default;
};

// The house memory files this daemon holds, each through a lock file beside
// it (the file itself is replaced at every write): one running daemon per
// house memory file. The EMSes of one daemon share one holder, so that its
// house stays held from one pass to the next.
class HouseLocks {
 public:
  HouseLocks();
  ~HouseLocks();
  HouseLocks(const HouseLocks&) = delete;
  HouseLocks& operator=(const HouseLocks&) = delete;

  // Holds the house memory file `path`: true when it is held here (already
  // or from now on), false while another holder has it (another daemon).
  // Throws SafeFileError when its lock file cannot be made or trusted.
  bool hold(const std::string& path);
  void let_go(const std::string& path);
  // Lets go of every house memory file but `path`.
  void keep_only(const std::string& path);
  static std::string lock_file(const std::string& path) { return path + ".lock"; }

 private:
  std::map<std::string, std::unique_ptr<OwnedFd>> held_;
};

// Another running daemon holds the house memory file: what() names it.
class HouseFileHeld : public SolvaneError {
 public:
  explicit HouseFileHeld(const std::string& path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The logger of the house memory's lines.
logging::Logger& house_memory_log();

class HouseFile {
 public:
  // The most a house memory file may hold.
  static constexpr std::size_t kMaxFileSize = 1 << 20;
  // The file's format; the one before is read too, another one is set aside.
  static constexpr int kFormat = 2;
  // The most files of other identities looked at for notes of this house.
  static constexpr std::size_t kMaxCandidates = 16;

  // The file of `nymea` in `state_dir`. With `locks`, it is held first:
  // HouseFileHeld when another running daemon holds it. `clock` stamps the
  // names of files set aside.
  HouseFile(const std::string& state_dir, NymeaIdentity nymea, Clock& clock, HouseLocks* locks);

  const std::string& path() const { return path_; }
  const std::string& state_dir() const { return state_dir_; }
  const NymeaIdentity& nymea() const { return nymea_; }

  // The notes it holds: at most kMaxFileSize, and only from a file of ours in
  // a directory that nobody else can change. A file it cannot use
  // (malformed, too large, untrusted, of another format or another nymea) is
  // set aside under a new name, never deleted, said in one line, and a new
  // memory starts; one it cannot set aside (nor can anything be written
  // there) is left as it is, and nothing is written to it from then on. Two
  // notes of one state are one: the first is kept, said in one line. A file
  // of the format before is written again in this one at once.
  std::vector<ReleaseNote> read();
  // Writes `notes` in place of what the file holds, unless it holds them as
  // this one last wrote them; false when they could not be written (logged
  // once per file: a crash would lose them).
  bool write(const std::vector<ReleaseNote>& notes);

  // Moves here the notes this house left under another identity: nymea sent
  // no uuid before, or another one (reinstalled, its settings reset, its
  // things kept, an older backup restored). Taken from a house memory file
  // in the state directory (at most kMaxCandidates are read) that names this
  // server's host and port, whose notes name a thing that nymea `lists`, and
  // that no running daemon holds; added to `notes` (but for the states they
  // note already), written here, and only then is that file set aside (never
  // deleted), so that a uuid that goes back and forth takes them back again;
  // said in one line. When they cannot be written here the old file is left
  // as it is and `notes` keeps them for this run. Only a nymea that sends a
  // uuid takes notes over: without one, two servers at one address are told
  // apart by nothing.
  void take_over(std::vector<ReleaseNote>& notes, const std::function<bool(const std::string&)>& listed);

  // The file of `nymea`'s notes: "house-" and its uuid, or a hash of what
  // identifies it, and ".json"; never longer than 50 bytes.
  static std::string file_name(const NymeaIdentity& nymea);

 private:
  // The file at path_ cannot be used for `why`: moved aside, or left.
  void set_aside(const std::string& why);

  std::string state_dir_;
  NymeaIdentity nymea_;
  std::string path_;
  Clock& clock_;
  HouseLocks* locks_;
  // The file could not be used nor set aside: left as it is.
  bool file_left_ = false;
  bool write_failure_logged_ = false;
  // What this one last wrote to the file.
  std::string written_;
};

}  // namespace solvane
