#pragma once
// The release ledger: what the daemon remembers about a house across runs.
// A controller notes a device state before the write that forces it, with the
// writes that give it back; that note is the one statement of the release:
// the controller releases by writing it, and so does the next start for a
// device that none of its controllers manages. A release counts as done only
// when nymea took its writes. A PV inverter's own limit is the note of its
// limit: the writes that restore it.
//
// One private file per nymea server, named after the server's identity (the
// uuid of its JSONRPC.Hello; the host only where it sends none), of bounded
// length, with a format version, read with a size limit and only from a
// directory nobody else can change. A release nymea refuses is tried again
// after 1, 2, 4, 8 and then every 10 s; a note whose thing nymea does not list
// waits until it does, for at most a week of watching.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace solvane {

class Clock;
class NymeaClient;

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
  std::vector<ReleaseWrite> release;
  // Seconds the daemon has watched nymea not list the thing.
  double unlisted_for = 0;

  bool operator==(const ReleaseNote&) const = default;
};

// The nymea server a ledger belongs to: one server under any host name is
// one house, two servers are two.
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

class ReleaseLedger {
 public:
  // The most a ledger file may hold.
  static constexpr std::size_t kMaxFileSize = 1 << 20;
  // The file's format; another one is refused and left as it is.
  static constexpr int kFormat = 1;
  // The longest pause between two tries of a release nymea refuses, s.
  static constexpr double kMaxRetryInterval = 10;
  // How long a note waits for nymea to list its thing again, s.
  static constexpr double kUnlistedWait = 7 * 24 * 3600.0;

  // Reads the notes of `nymea` from `state_dir`: at most kMaxFileSize, and
  // only from a file of ours in a directory that nobody else can change. A
  // file that cannot be read or trusted, or that is malformed, is logged with
  // the reason and counts as empty; the next change replaces it. One of
  // another format or of another nymea is logged and left as it is: the notes
  // are then kept for this run only. `clock` times retries and waits.
  ReleaseLedger(const std::string& state_dir, NymeaIdentity nymea, Clock& clock);
  // Keeps the time a note waited that is not in the file yet.
  ~ReleaseLedger();
  ReleaseLedger(const ReleaseLedger&) = delete;
  ReleaseLedger& operator=(const ReleaseLedger&) = delete;

  const std::string& path() const { return path_; }
  const std::string& state_dir() const { return state_dir_; }
  const NymeaIdentity& nymea() const { return nymea_; }
  const std::vector<ReleaseNote>& notes() const { return notes_; }
  // The note of that thing and state, or null.
  const ReleaseNote* find(const std::string& thing_id, const std::string& state) const;

  // Keeps the note (replacing one of the same thing and state). The file is
  // written only when the notes change; a failed write is logged once per
  // ledger and the note is still kept for this run. A refused release of the
  // state ends here: it is forced again.
  void note(ReleaseNote note);

  // Releases `note` through `nycli`: sends, in order, each of its writes that
  // `needed` asks for, and settles the note by nymea's answer. Taken: the
  // note is dropped. Refused: the note stays, and the release is not tried
  // again before its back-off has passed (this call then writes nothing);
  // the refusal is logged when it starts and once a minute,
  // and its end says what happened. A state nymea cannot write
  // ("ThingErrorActionTypeNotFound"): nothing is left to release, the note is
  // dropped with a warning. Failures other than nymea's answer (nymea gone)
  // propagate and leave the note as it is.
  enum class Settled { Released, Dropped, Kept };
  Settled release(NymeaClient& nycli, const ReleaseNote& note, const std::function<bool(const ReleaseWrite&)>& needed);
  // The device shows the state released (by whatever hand): the note goes,
  // and a refusal logged for it ends.
  void seen_released(const std::string& thing_id, const std::string& state);
  // Whether nymea refused the last release of that state, and it is kept to
  // be tried again.
  bool refusing(const std::string& thing_id, const std::string& state) const {
    return refusals_.count(Key{thing_id, state}) != 0;
  }
  // The EMS cleans up: from now on releases are tried at once, whatever their back-off.
  void closing() { closing_ = true; }

  // Releases every note that `managed` refuses, in the order noted,
  // and settles each as `release` does. A note whose thing nymea does not
  // `list` waits, named in one line when it starts waiting, and is released
  // once its thing is listed again; after kUnlistedWait of watching it is
  // dropped. A write that fails otherwise (nymea gone) keeps the note for the
  // next EMS. Returns the number of notes still kept: waiting for a listing,
  // a retry or the next EMS.
  std::size_t release_unmanaged(NymeaClient& nycli, const std::function<bool(const ReleaseNote&)>& managed,
                                const std::function<bool(const std::string&)>& listed);

  // The file of `nymea`'s notes: "house-" and its uuid, or a hash of what
  // identifies it, and ".json"; never longer than 50 bytes.
  static std::string file_name(const NymeaIdentity& nymea);
  // The directory of the daemon's state files: the one of the nymea
  // certificate pins.
  static std::string default_state_dir();

 private:
  using Key = std::pair<std::string, std::string>;  // thing id, state
  // A release nymea refuses: since when, how often, when to try next.
  struct Refusal {
    std::string answer;
    double since = 0;  // monotonic s
    double next_try = 0;
    double last_logged = 0;
    int tries = 0;
  };

  void read();
  void save();
  void drop(const Key& key);
  ReleaseNote* held(const Key& key);
  // Logs the end of a refusal of `key`, if one holds, with what happened.
  void refusal_ends(const Key& key, const char* outcome);
  void refused(const Key& key, const std::string& answer);

  std::string state_dir_;
  NymeaIdentity nymea_;
  std::string path_;
  Clock& clock_;
  std::vector<ReleaseNote> notes_;
  // The file is another format's or another nymea's: left as it is.
  bool file_left_ = false;
  bool write_failure_logged_ = false;
  bool closing_ = false;
  std::map<Key, Refusal> refusals_;
  // Notes waiting for their thing to be listed, since this ledger saw them so.
  std::set<Key> waiting_;
  std::optional<double> last_pass_;  // monotonic s of the last release_unmanaged
  double unsaved_wait_ = 0;          // s of waiting not in the file yet
};

}  // namespace solvane
