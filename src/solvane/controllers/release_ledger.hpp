#pragma once
// The release ledger: which device states the daemon's controllers force or
// have taken control of, each with the writes that give the state back. A
// controller notes a state before the write that forces it and drops the note
// once the release was written. The notes live in a private file in the state
// directory, so that a run that crashed, or whose cleanup found the nymea
// connection gone, is released by the next EMS: at its start every noted
// device that none of its controllers manages is released with the noted
// writes.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace solvane {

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
  // Reads the notes. A file that cannot be read or trusted, or that is
  // malformed, is logged and counts as empty; the next change replaces it.
  explicit ReleaseLedger(std::string path);

  const std::string& path() const { return path_; }
  const std::vector<ReleaseNote>& notes() const { return notes_; }

  // Keeps the note (replacing one of the same thing and state). The file is
  // written only when the notes change; a failed write is logged once per
  // ledger and the note is still kept for this run.
  void note(ReleaseNote note);
  // Drops the note of that thing and state, if any.
  void drop(const std::string& thing_id, const std::string& state);

  // Sends the release writes of every note whose thing `managed` refuses,
  // in the order noted, and drops the notes whose writes all went out. A
  // failed write (nymea gone) keeps the note for the next EMS. Returns the
  // number of notes released.
  std::size_t release_unmanaged(NymeaClient& nycli, const std::function<bool(const std::string&)>& managed);

  // The ledger file inside `state_dir`.
  static std::string path_in(const std::string& state_dir);

 private:
  void save();

  std::string path_;
  std::vector<ReleaseNote> notes_;
  bool write_failure_logged_ = false;
};

}  // namespace solvane
