#pragma once
// The release ledger: which device states the daemon's controllers force or
// have taken control of, each with the writes that give the state back. A
// controller notes a state before the write that forces it and settles the
// note once the release was written: a release counts as done only when nymea
// took its writes. The notes live in a private file in the state directory,
// one per nymea server, so that a run that crashed, or whose cleanup found the
// nymea connection gone or its writes refused, is released by the next EMS: at
// its start every noted device that none of its controllers manages is
// released with the noted writes.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/condition_log.hpp"

namespace solvane {

class Clock;
class NymeaClient;

// One write of a release: the writable state's type id (nymea's action type
// id) and the value that hands the state back.
struct ReleaseWrite {
  std::string state_type_id;
  nlohmann::ordered_json value;

  bool operator==(const ReleaseWrite&) const = default;
};

struct ReleaseNote {
  std::string thing_id;
  std::string state;  // the state forced, e.g. "enableForcePower"
  std::vector<ReleaseWrite> release;

  bool operator==(const ReleaseNote&) const = default;
};

class ReleaseLedger {
 public:
  // The most a ledger file may hold.
  static constexpr std::size_t kMaxFileSize = 1 << 20;

  // Reads the notes: at most kMaxFileSize, and only from a file of ours in a
  // directory that nobody else can change. A file that cannot be read or
  // trusted, or that is malformed, is logged with the reason and counts as
  // empty; the next change replaces it. `clock` times the repeated warnings.
  ReleaseLedger(std::string path, Clock& clock);

  const std::string& path() const { return path_; }
  const std::vector<ReleaseNote>& notes() const { return notes_; }

  // Keeps the note (replacing one of the same thing and state). The file is
  // written only when the notes change; a failed write is logged once per
  // ledger and the note is still kept for this run.
  void note(ReleaseNote note);
  // Drops the note of that thing and state, if any.
  void drop(const std::string& thing_id, const std::string& state);
  // The writes that release `state` of the thing were sent; `refusal` is
  // nymea's first refusal of them (its thingError), no value when it took
  // them all. Taken: the note is dropped. Refused: the note stays, to be
  // released again, with a warning naming the thing, the state and nymea's
  // answer (when it starts, then once a minute). A thing nymea no longer
  // lists, or a state it cannot write: nothing is left to release; the note
  // is dropped with a warning that says so. False when the release is to be
  // tried again.
  bool released(const std::string& thing_id, const std::string& state, const std::optional<std::string>& refusal);

  // Sends the release writes of every note whose thing `managed` refuses, in
  // the order noted, and settles each note as `released` does. A write that
  // fails otherwise (nymea gone) keeps the note for the next EMS. Returns the
  // number of those notes still kept, to be tried again.
  std::size_t release_unmanaged(NymeaClient& nycli, const std::function<bool(const std::string&)>& managed);

  // The ledger file of the nymea server `server` ("host:port", as its
  // certificate is pinned) inside `state_dir`.
  static std::string path_in(const std::string& state_dir, const std::string& server);

 private:
  void save();
  bool has_note(const std::string& thing_id, const std::string& state) const;

  std::string path_;
  Clock& clock_;
  std::vector<ReleaseNote> notes_;
  bool write_failure_logged_ = false;
  // Refused releases, by "<thing id> <state>".
  logging::ConditionLog refused_;
};

}  // namespace solvane
