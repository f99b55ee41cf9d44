/*
 * Keeps notes of device states in memory and in a file, and gives forced states back through
 * nymea. A controller's release and the pass run once per cycle both end in attempt(), which sends
 * the writes and settles the note by the answers. A refusal is held apart from its note, under the
 * same thing and state, and its back-off decides when the pass sends again. Adding, changing or
 * dropping a note writes the file at once, while waiting time is gathered first.
 */
#include "solvane/controllers/release_ledger.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"

namespace solvane {

namespace {

constexpr double kRefusalLogInterval = 60;  // s
// Waiting time is written to the file at most this often (and when the ledger goes).
constexpr double kWaitSaveInterval = 3600;  // s
constexpr const char* kCannotWrite = "ThingErrorActionTypeNotFound";

}  // namespace

std::string ReleaseLedger::default_state_dir() {
  const std::string pins = WsNymeaClient::default_pin_file();
  return pins.substr(0, pins.rfind('/'));
}

// notes_ is read through file_, so file_ must stay declared before it: members are built in the
// order of declaration.
ReleaseLedger::ReleaseLedger(const std::string& state_dir, NymeaIdentity nymea, Clock& clock, HouseLocks* locks)
    : file_(state_dir, std::move(nymea), clock, locks), clock_(clock), notes_(file_.read()) {
  for (const auto& note : notes_) {
    if (note.forced) left_earlier_.insert(Key{note.thing_id, note.state});
  }
}

ReleaseLedger::~ReleaseLedger() {
  if (unsaved_wait_ <= 0) return;
  try {
    save();
  } catch (const std::exception&) {
    // save() logs what it cannot write; nothing may leave a destructor.
  }
}

void ReleaseLedger::save() {
  // Each save writes the whole list with its waiting times, so whatever prompted it, the gathering
  // starts again from zero.
  unsaved_wait_ = 0;
  file_.write(notes_);
}

std::string ReleaseLedger::subject(const Key& key) const { return subject(key, {key.second}); }

std::string ReleaseLedger::subject(const Key& key, const std::vector<std::string>& states) const {
  std::string label = thing_labels_ ? thing_labels_(key.first) : std::string();
  return fmt::format("{} of {}", fmt::join(states, " and "), label.empty() ? "thing " + key.first : std::move(label));
}

// ---------------------------------------------------------------- notes

const ReleaseNote* ReleaseLedger::find(const std::string& thing_id, const std::string& state) const {
  const auto found = std::find_if(notes_.begin(), notes_.end(), [&](const ReleaseNote& held) {
    return held.thing_id == thing_id && held.state == state;
  });
  // Points into the list itself: adding or dropping a note can leave the pointer dangling, so look
  // it up again after either.
  return found == notes_.end() ? nullptr : &*found;
}

std::vector<std::string> ReleaseLedger::noted() const {
  std::vector<std::string> subjects;
  subjects.reserve(notes_.size());
  for (const auto& note : notes_) {
    if (note.forced) subjects.push_back(subject(Key{note.thing_id, note.state}));
  }
  return subjects;
}

ReleaseNote* ReleaseLedger::held(const Key& key) { return const_cast<ReleaseNote*>(find(key.first, key.second)); }

void ReleaseLedger::note(ReleaseNote note) {
  const Key key{note.thing_id, note.state};
  // Done ahead of the comparison below, so that noting again exactly what is held still ends a
  // refusal and stops the note counting as an earlier run's.
  refusal_ends(key, "It is forced again.");
  left_earlier_.erase(key);
  // As the file keeps it: a note read back is the one noted.
  note.written_at = house_time(note.written_at);
  if (ReleaseNote* found = held(key)) {
    // Carried over, so that replacing a note does not set its wait for a listing back to zero.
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
                                              const std::function<bool(const ReleaseWrite&)>& needed,
                                              bool limit_needs) {
  // A refused release is the ledger's to try again, once per back-off.
  const auto refusal = refusals_.find(Key{note.thing_id, note.state});
  if (refusal != refusals_.end() && pacing_->waits(refusal->second.back_off, limit_needs, clock_.monotonic())) {
    return Settled::Kept;
  }
  return attempt(nycli, note, needed);
}

// Goes on through the writes after a refusal and settles at the end. With no refusal the note
// goes, as Released, or as Dropped if a write has no action to carry it. With a refusal the note
// stays, unless it has been unwritable for kUnlistedWait, and just the refused writes are recorded
// for the retry: of two writes, the first taken and the second refused, the pass later sends the
// second alone. An exception from a write leaves before any settling.
ReleaseLedger::Settled ReleaseLedger::attempt(NymeaClient& nycli, const ReleaseNote& note,
                                              const std::function<bool(const ReleaseWrite&)>& needed) {
  // `note` may be the held one, which settling drops.
  const Key key{note.thing_id, note.state};
  std::optional<std::string> answer;
  std::vector<std::string> refused_writes;
  std::vector<std::string> refused_states;
  std::vector<std::string> taken;
  std::vector<std::string> not_described;
  const double sent_at = clock_.monotonic();
  for (const auto& write : note.release) {
    if (!needed(write)) continue;
    if (house_memory_log().is_enabled_for(logging::DEBUG)) {
      house_memory_log().debug("Releasing {}: {} to {}.", subject(key), write.state, write.value.dump());
    }
    auto refused = nycli.try_execute_action(key.first, write.state_type_id, write.value);
    if (!refused) {
      taken.push_back(write.state);
      // Told write by write, so that it is known what nymea took even when a later write throws.
      if (release_written_) release_written_(key.first, write);
      continue;
    }
    // nymea cannot write it: nothing to give back, when its own description
    // of the thing agrees; a plugin still loading answers the same.
    if (*refused == kCannotWrite && action_lookup_ && action_lookup_(key.first, write.state_type_id) == false) {
      // Reached only on a plain false: a lookup that returns no value does not compare equal to
      // false, and the write then counts as refused.
      not_described.push_back(write.state);
      continue;
    }
    refused_writes.push_back(write.state_type_id);
    refused_states.push_back(write.state);
    if (release_refused_) release_refused_(key.first, write);
    if (!answer) answer = std::move(refused);
  }
  // Named by what nymea took: a release that needed no write gave nothing back.
  if ((pacing_->closing || left_earlier_.count(key) != 0) && !taken.empty()) given_back_.push_back(subject(key, taken));
  if (!answer) {
    if (not_described.empty()) {
      // nymea takes writes again: what it refused elsewhere need not wait.
      if (refusals_.count(key) != 0) pacing_->refusal_ended = clock_.monotonic();
      // Ahead of drop(), which erases a refusal without a line about its end.
      refusal_ends(key, "Released now.");
      left_earlier_.erase(key);
      drop(key);
      return Settled::Released;
    }
    refusal_ends(key, "Dropped: nymea shows no such action.");
    house_memory_log().warning(
        "Dropped {} from the house memory: nymea's description of the thing shows no action for {} ({}), so there "
        "is nothing left to release.",
        subject(key), fmt::join(not_described, ", "), pyfmt::py_repr(kCannotWrite));
    drop(key);
    return Settled::Dropped;
  }
  if (pacing_->closing) {
    // What the stop could not give back is the next start's to give back.
    if (held(key) == nullptr) {
      notes_.push_back(note);
      save();
    }
    refused_at_stop_.push_back(subject(key, refused_states));
  }
  // The time passed on spans all the writes of this attempt. This call can add to the note's
  // unwritable_for, so the check against kUnlistedWait comes after it.
  refused(key, *answer, std::move(refused_writes), clock_.monotonic() - sent_at);
  const ReleaseNote* held_note = held(key);
  if (held_note != nullptr && held_note->unwritable_for >= kUnlistedWait) {
    refusal_ends(key, "Dropped.");
    house_memory_log().warning(
        "Dropped {} from the house memory: nymea has answered for {:.0f} days that it cannot write that state ({}), "
        "so there is nothing left to release.",
        subject(key), kUnlistedWait / 86400, pyfmt::py_repr(kCannotWrite));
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

void ReleaseLedger::refused(const Key& key, const std::string& answer, std::vector<std::string> writes,
                            double took) {
  const double now = clock_.monotonic();
  // An entry that exists is left as it is, so `since` and `last_logged` keep their times;
  // `started` is true only for a new one.
  auto [entry, started] = refusals_.try_emplace(key, Refusal{answer, {}, now, {}, now});
  Refusal& refusal = entry->second;
  if (ReleaseNote* note = held(key)) {
    // Counted from one such answer to the next, across runs.
    if (answer != kCannotWrite) {
      note->unwritable_for = 0;
    } else if (!started && refusal.answer == kCannotWrite) {
      // Two such answers in a row, at 100 s and 110 s, add 10 s. After a different answer at 120 s
      // the count is 0, and one at 130 s adds nothing, since the answer before it differed.
      note->unwritable_for += now - refusal.back_off.tried;
      unsaved_wait_ += now - refusal.back_off.tried;
    }
  }
  // Overwritten only after the count above, which needs the previous answer and the time of the
  // previous try.
  refusal.answer = answer;
  refusal.writes = std::move(writes);
  refusal.back_off.refused(now, took);
  const std::string line =
      fmt::format("nymea refused to release {}: {}.{}", subject(key), pyfmt::py_repr(answer),
                  held(key) != nullptr ? " It stays noted in the house memory and is tried again." : "");
  // Warned of at 0 s, a refusal met again at 31 s and 51 s goes to debug, and at 61 s it is warned
  // of again.
  if (started || now - refusal.last_logged >= kRefusalLogInterval) {
    refusal.last_logged = now;
    house_memory_log().warning("{}", line);
  } else {
    house_memory_log().debug("{} (again)", line);
  }
}

void ReleaseLedger::refusal_ends(const Key& key, const char* outcome) {
  if (refusals_.empty()) return;
  const auto found = refusals_.find(key);
  if (found == refusals_.end()) return;
  const Refusal& refusal = found->second;
  // Rounded down first: 59.9 s reads as 59, where the format alone would give 60.
  house_memory_log().warning("Ended after {:.0f} s: nymea refused to release {}: {}, {} time{}. {}",
                             std::floor(clock_.monotonic() - refusal.since), subject(key),
                             pyfmt::py_repr(refusal.answer), refusal.back_off.tries, refusal.back_off.tries == 1 ? "" : "s",
                             outcome);
  refusals_.erase(found);
}

// Goes through a copy of the notes and skips those that are managed and not refused. The rest are
// taken in this order: forgotten if unmanaged with nothing forced, left waiting while their thing
// is not listed, left while their back-off runs, and otherwise sent through attempt().
std::size_t ReleaseLedger::release_unmanaged(NymeaClient& nycli, const UnmanagedReason& why_unmanaged,
                                             const std::function<bool(const std::string&)>& listed) {
  const double now = clock_.monotonic();
  // The first pass counts as 0 s, so time in which no ledger was running is not taken for
  // watching.
  const double watched = last_pass_ ? now - *last_pass_ : 0.0;
  last_pass_ = now;
  if (!looked_for_house_) {
    looked_for_house_ = true;
    const std::size_t before = notes_.size();
    take_over(listed);
    for (std::size_t i = before; i < notes_.size(); ++i) {
      if (notes_[i].forced) left_earlier_.insert(Key{notes_[i].thing_id, notes_[i].state});
    }
  }
  // Run every cycle: most of them find every note managed and none refused.
  const auto unmanaged = [&](const ReleaseNote& note) { return why_unmanaged(note).has_value(); };
  // last_pass_ is already set, so this early return does not make idle cycles look like watched
  // waiting later.
  if (refusals_.empty() && std::none_of(notes_.begin(), notes_.end(), unmanaged)) return 0;
  std::vector<std::string> started_waiting;
  // A copy: settling a note changes the list.
  const std::vector<ReleaseNote> notes = notes_;
  std::size_t kept = 0;
  bool waited = false;
  for (const auto& note : notes) {
    const Key key{note.thing_id, note.state};
    const std::optional<std::string> reason = why_unmanaged(note);
    const bool unmanaged = reason.has_value();
    const auto refusal = refusals_.find(key);
    if (!unmanaged && refusal == refusals_.end()) continue;
    // Settled meanwhile (by the release of an earlier note).
    ReleaseNote* still = held(key);
    if (still == nullptr) continue;
    if (unmanaged && !note.forced) {
      // Nothing forced, nothing to give back: it only kept a dwell.
      house_memory_log().debug("Forgot {} ({}): the house memory kept only when it was written.", subject(key), *reason);
      drop(key);
      continue;
    }
    if (!listed(note.thing_id)) {
      // The first sight only starts the wait, since the time before it was not seen as waiting:
      // for a new wait, passes at 0, 10 and 20 s bring the total to 0, 10 and 20 s.
      if (waiting_.insert(key).second) {
        started_waiting.push_back(subject(key));
      } else {
        still->unlisted_for += watched;
        waited = true;
      }
      if (still->unlisted_for >= kUnlistedWait) {
        refusal_ends(key, "Dropped.");
        house_memory_log().warning(
            "Dropped {} from the house memory: nymea has not listed the thing for {:.0f} days, so there is nothing "
            "left to release.",
            subject(key), kUnlistedWait / 86400);
        drop(key);
        continue;
      }
      if (unmanaged) ++kept;
      continue;
    }
    // A wait must be unbroken: one listing sets it back to 0, also for a wait read from the file
    // that this run has not added to.
    if (waiting_.erase(key) > 0 || still->unlisted_for > 0) still->unlisted_for = 0;
    if (refusal != refusals_.end() && pacing_->waits(refusal->second.back_off, false, now)) {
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
        house_memory_log().warning("Could not release {} ({}): {}. Tried again at the next start.", subject(key),
                                   *reason, error.what());
        ++kept;
      } else {
        house_memory_log().warning("Could not try again to release {}: {}. It stays noted in the house memory.",
                             subject(key), error.what());
        // Looked up afresh, since an attempt can erase entries. An exception skips refused() and
        // with it the back-off, so without this delay the release could be tried again in the very
        // next cycle.
        const auto again = refusals_.find(key);
        if (again != refusals_.end()) again->second.back_off.next_try = now + kMaxRefusalRetryInterval;
      }
      continue;
    }
    if (!unmanaged) continue;
    if (settled == Settled::Released) {
      house_memory_log().info("Released {}: {}.", subject(key), *reason);
    } else if (settled == Settled::Kept) {
      ++kept;
    }
  }
  if (!started_waiting.empty()) {
    house_memory_log().warning(
        "{} state(s) noted in the house memory wait for things that nymea does not list now: {}. Each is released "
        "once nymea lists its thing again, or dropped after {:.0f} days.",
        started_waiting.size(), fmt::join(started_waiting, ", "), kUnlistedWait / 86400);
  }
  // The time waited, once however many notes waited through it.
  if (waited) unsaved_wait_ += watched;
  // Both kinds of waiting add up here: the unlisted time of this pass and the time between
  // cannot-write answers that refused() adds.
  if (unsaved_wait_ >= kWaitSaveInterval) save();
  return kept;
}

}  // namespace solvane
