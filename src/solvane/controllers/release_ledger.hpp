#pragma once
// The release ledger: what the daemon remembers about a house across runs.
// A controller notes a device state before the write that forces it, with the
// writes that give it back; that note is the one statement of the release:
// the controller releases by writing it, and so does the next start for a
// device that none of its controllers manages. A release counts as done only
// when nymea took its writes; one nymea refused the ledger tries again itself,
// whoever manages the device. A PV inverter's own limit is the note of its
// limit: the writes that restore it.
//
// The notes are kept in the house memory file (house_file.hpp). A release
// nymea refuses is tried again after 1, 2, 4, 8 and then every 10 s, in every
// cycle while a grid limit needs it (a slow refusal no more often than nymea
// takes to answer it; see WritePacing), and at once by the stop; a note whose
// thing nymea does not list waits until it does, for at most a week of
// watching.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "solvane/controllers/house_file.hpp"
#include "solvane/foundation/back_off.hpp"

namespace solvane {

class Clock;
class NymeaClient;

// nymea's own description of a thing's class: whether it shows an action
// (by its action type id, the state's type id) for the thing; no value when
// it does not tell (the thing or its class unknown).
using ActionLookup = std::function<std::optional<bool>(const std::string& thing_id, const std::string& action_type_id)>;
// Whether a note is managed: no value while a controller manages its state;
// else why it is released, said in the release's line ("Released <state> of
// <thing>: <reason>."), without a full stop.
using UnmanagedReason = std::function<std::optional<std::string>(const ReleaseNote& note)>;
// How the lines name a thing as its user knows it; empty: by its id.
using ThingLabels = std::function<std::string(const std::string& thing_id)>;
// Told of each release write that nymea took, so that the device knows what
// was last written to it; also, set apart, of each nymea refused, so that the
// device knows that state's refusal.
using ReleaseWritten = std::function<void(const std::string& thing_id, const ReleaseWrite& write)>;

class ReleaseLedger {
 public:
  // How long a note waits for nymea to list its thing again, or to take a
  // write it answers it cannot make while its description shows the action, s.
  static constexpr double kUnlistedWait = 7 * 24 * 3600.0;

  // Reads the notes of `nymea` from its house memory file in `state_dir`
  // (see HouseFile: with `locks`, HouseFileHeld when another running daemon
  // holds it); what cannot be written there is kept for this run only.
  // `clock` times retries and waits.
  ReleaseLedger(const std::string& state_dir, NymeaIdentity nymea, Clock& clock, HouseLocks* locks = nullptr);
  // Keeps the time a note waited that is not in the file yet.
  ~ReleaseLedger();
  ReleaseLedger(const ReleaseLedger&) = delete;
  ReleaseLedger& operator=(const ReleaseLedger&) = delete;

  const std::string& path() const { return file_.path(); }
  const std::string& state_dir() const { return file_.state_dir(); }
  const NymeaIdentity& nymea() const { return file_.nymea(); }
  const std::vector<ReleaseNote>& notes() const { return notes_; }
  // "<state> of <thing>" of each note of a state forced, in order.
  std::vector<std::string> noted() const;
  // The note of that thing and state, or null.
  const ReleaseNote* find(const std::string& thing_id, const std::string& state) const;

  // Keeps the note (replacing one of the same thing and state), its time to
  // the whole millisecond. The file is written only when what it holds
  // changes; a failed write is logged once per
  // ledger and the note is still kept for this run. A refused release of the
  // state ends here: it is forced again.
  void note(ReleaseNote note);

  // Where the ledger reads nymea's description of a thing's actions. Without
  // it, an answer that nymea cannot write a state never drops a note before
  // kUnlistedWait.
  void set_action_lookup(ActionLookup lookup) { action_lookup_ = std::move(lookup); }
  // How the ledger's lines name a thing; without it, or where it gives an
  // empty text, "thing <id>".
  void set_thing_labels(ThingLabels labels) { thing_labels_ = std::move(labels); }
  void set_release_written(ReleaseWritten written) { release_written_ = std::move(written); }
  void set_release_refused(ReleaseWritten refused) { release_refused_ = std::move(refused); }
  // Paces the retries of refused releases with the devices' own writes, by
  // one rule (see WritePacing); without it the ledger keeps its own.
  void pace_with(WritePacing& pacing) { pacing_ = &pacing; }

  // Releases `note` through `nycli`: sends, in order, each of its writes that
  // `needed` asks for, and settles the note by nymea's answer. Taken: the
  // note is dropped. Refused: the note stays, and from then on the ledger
  // tries it again itself in release_unmanaged, with back-off, until nymea
  // takes it, the state is forced again or shows released; this call then
  // writes nothing while the back-off runs, unless a grid operator's limit
  // needs the release (`limit_needs`) or the stop has begun. A release the
  // stop sends that nymea refuses is noted for the next start, held or not.
  // The refusal is logged when it starts and once a minute, and its end says
  // what happened. A write nymea answers it cannot make
  // ("ThingErrorActionTypeNotFound") counts as done when its description of
  // the thing shows no action for that state (the note is dropped with a
  // warning), and as refused otherwise (a plugin still loading), for at most
  // kUnlistedWait. Failures other than nymea's answer (nymea gone) propagate
  // and leave the note as it is.
  enum class Settled { Released, Dropped, Kept };
  Settled release(NymeaClient& nycli, const ReleaseNote& note, const std::function<bool(const ReleaseWrite&)>& needed,
                  bool limit_needs = false);
  // The device shows the state released (by whatever hand): the note goes,
  // and a refusal logged for it ends.
  void seen_released(const std::string& thing_id, const std::string& state);
  // Whether nymea refused the last release of that state, and it is kept to
  // be tried again.
  bool refusing(const std::string& thing_id, const std::string& state) const {
    return refusals_.count(Key{thing_id, state}) != 0;
  }
  // The EMS cleans up: from now on releases, and the devices' writes paced
  // with them, are tried at once, whatever their back-off.
  void closing() { pacing_->closing = true; }

  // What was given back since the last call, "<states> of <thing>" each in
  // order, the states being the writes nymea took: of the notes an earlier
  // run left, those released before earlier_run_done(); once closing(),
  // every write of a release nymea took.
  std::vector<std::string> take_given_back() { return std::exchange(given_back_, {}); }
  // A write of the clean-up that gave back what no note held (the charger it
  // switched off): named with the releases in what take_given_back() gives.
  void gave_back(const std::string& thing_id, const std::string& state) {
    if (pacing_->closing) given_back_.push_back(subject(Key{thing_id, state}));
  }
  // What nymea refused of the stop's releases since the last call, named as
  // take_given_back() names them; each stays noted for the next start.
  std::vector<std::string> take_refused_at_stop() { return std::exchange(refused_at_stop_, {}); }
  // A write of the clean-up that nymea refused and the controller noted for
  // the next start: named with the refused releases.
  void refused_at_stop(const std::string& thing_id, const std::string& state) {
    if (pacing_->closing) refused_at_stop_.push_back(subject(Key{thing_id, state}));
  }
  // The pass's first cycle is done: what an earlier run left and is still
  // noted is given back, if at all, as this run's own.
  void earlier_run_done() { left_earlier_.clear(); }

  // Once per cycle: releases every note that `why_unmanaged` gives a reason
  // for, in the order noted, saying that reason, and tries again every
  // release nymea refused when its back-off has passed, managed or not; each
  // is settled as `release` does. A note whose thing nymea does not `list`
  // waits, named in one line when it starts waiting, and is released once
  // its thing is listed again; after kUnlistedWait of watching it is
  // dropped. A write that fails otherwise (nymea gone) keeps the note for the
  // next EMS. A note of nothing forced that is given a reason goes without a
  // write or a line. The first pass also takes over the notes this house
  // left under another identity (see take_over).
  // Returns the number of unmanaged notes still kept: waiting for a listing,
  // a retry or the next EMS.
  std::size_t release_unmanaged(NymeaClient& nycli, const UnmanagedReason& why_unmanaged,
                                const std::function<bool(const std::string&)>& listed);

  // The notes this house left under another identity (see
  // HouseFile::take_over).
  void take_over(const std::function<bool(const std::string&)>& listed) { file_.take_over(notes_, listed); }

  // The directory of the daemon's state files: the one of the nymea
  // certificate pins.
  static std::string default_state_dir();

 private:
  using Key = std::pair<std::string, std::string>;  // thing id, state
  // A release nymea refuses: since when, how often, when to try next.
  struct Refusal {
    std::string answer;
    // The state type ids of the writes refused: the ones tried again.
    std::vector<std::string> writes;
    double since = 0;  // monotonic s
    RefusalBackOff back_off;
    double last_logged = 0;
  };

  void save();
  // "<state> of <thing>", the thing by its label.
  std::string subject(const Key& key) const;
  // "<state> and <state> of <thing>": those writes of the note of `key`.
  std::string subject(const Key& key, const std::vector<std::string>& states) const;
  void drop(const Key& key);
  ReleaseNote* held(const Key& key);
  // Sends the writes of `note` that `needed` asks for, settles by the answers.
  Settled attempt(NymeaClient& nycli, const ReleaseNote& note, const std::function<bool(const ReleaseWrite&)>& needed);
  // Logs the end of a refusal of `key`, if one holds, with what happened.
  void refusal_ends(const Key& key, const char* outcome);
  // nymea refused the writes of `key`, its answers taking `took` s.
  void refused(const Key& key, const std::string& answer, std::vector<std::string> writes, double took);

  HouseFile file_;
  Clock& clock_;
  ActionLookup action_lookup_;
  ThingLabels thing_labels_;
  ReleaseWritten release_written_;
  ReleaseWritten release_refused_;
  WritePacing own_pacing_;
  WritePacing* pacing_ = &own_pacing_;
  std::vector<ReleaseNote> notes_;
  bool looked_for_house_ = false;
  std::map<Key, Refusal> refusals_;
  // The notes an earlier run left (read from the file or taken over) and
  // not noted again by this run.
  std::set<Key> left_earlier_;
  std::vector<std::string> given_back_;
  std::vector<std::string> refused_at_stop_;
  // Notes waiting for their thing to be listed, since this ledger saw them so.
  std::set<Key> waiting_;
  std::optional<double> last_pass_;  // monotonic s of the last release_unmanaged
  double unsaved_wait_ = 0;          // s of waiting not in the file yet
};

}  // namespace solvane
