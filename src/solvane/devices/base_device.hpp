#pragma once
// What every device kind shares: identity by nymea thing id, the thing's
// interfaces, the current states record with one change signal per state, a
// logger, and the nymea client the registry hands over, through which setters
// send actions.
//
// A kind declares its states record as a struct whose members are state values
// named exactly as nymea names the states. A member of a state-value kind is a
// required state, a std::optional one an optional state:
//
//   struct SwitchStates final : States<SwitchStates> {
//     FloatStateVal currentPower;                 // required
//     std::optional<BoolStateVal> connected;      // optional
//     static const StatesSchema& states_schema(); // lists the members once:
//   };                                            //   SOLVANE_STATE(SwitchStates, currentPower), ...
//
// Building, comparing and announcing walk that schema; readers use the members
// (`device.states().currentPower.value`). A record never changes after it is
// built: every poll builds a new one.
#include <any>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/back_off.hpp"
#include "solvane/foundation/condition_log.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/foundation/state_vals.hpp"

namespace solvane {

class BaseController;
class Clock;
class BaseStates;
class DeviceManager;
class NymeaClient;

// ---------------------------------------------------------------- records

// What a state can be written by: nymea's type id and, for a kind with
// bounds, the bounds nymea gave. It holds no value, so nothing read through
// it can stand for a value that never came.
struct StateTarget {
  std::string stateTypeId;
  std::optional<double> minValue;
  std::optional<double> maxValue;
};

// The target of a raw value object of kind SV: its text type id and, where
// SV has them, whichever bounds are numbers.
template <typename SV>
StateTarget target_from_raw(const RawRecord& raw) {
  StateTarget target;
  if (!raw.is_object()) return target;
  const RawMember id = raw.member("stateTypeId");
  if (id.kind == RawMember::Kind::Text) target.stateTypeId = std::string(id.text);
  const auto bound = [&raw](std::string_view key) -> std::optional<double> {
    const RawMember m = raw.member(key);
    switch (m.kind) {
      case RawMember::Kind::Integer: return static_cast<double>(m.integer);
      case RawMember::Kind::Unsigned: return static_cast<double>(m.unsigned_integer);
      case RawMember::Kind::Float: return m.number;
      default: return std::nullopt;
    }
  };
  if constexpr (requires(SV sv) { sv.minValue; }) target.minValue = bound("minValue");
  if constexpr (requires(SV sv) { sv.maxValue; }) target.maxValue = bound("maxValue");
  return target;
}

// One declared state of a states record type and the operations generic code
// needs on it. The record passed in is always of the schema's own type.
struct StateField {
  std::string_view name;  // nymea's state name, the member's name
  std::string_view kind;  // "FloatStateVal", ...
  bool required;
  // Fills the member from nymea's raw value object; ValueError when it does not fit.
  void (*build)(BaseStates& record, const RawRecord& raw);
  // What the state can be written by, from the raw value object, whatever its value.
  StateTarget (*target)(const RawRecord& raw);
  bool (*present)(const BaseStates& record);
  // Both records hold the state.
  bool (*same)(const BaseStates& a, const BaseStates& b);
  // The typed value (bool, StateInt, double, std::string or StateJson) of a
  // state the record holds.
  std::any (*value)(const BaseStates& record);
  std::string (*repr)(const BaseStates& record);
};

class StatesSchema {
 public:
  using Factory = std::unique_ptr<BaseStates> (*)();

  // At most 64 fields; names must be unique.
  StatesSchema(std::string_view record_name, Factory make, std::initializer_list<StateField> fields);

  template <typename Record>
  static StatesSchema of(std::string_view record_name, std::initializer_list<StateField> fields) {
    return StatesSchema(record_name, [] { return std::unique_ptr<BaseStates>(new Record()); }, fields);
  }

  std::string_view record_name() const { return record_name_; }
  std::span<const StateField> fields() const { return fields_; }
  // The field of that name, or null.
  const StateField* find(std::string_view name) const;
  std::unique_ptr<BaseStates> make() const { return make_(); }

 private:
  std::string_view record_name_;
  Factory make_;
  std::vector<StateField> fields_;
};

// The base of every states record.
class BaseStates {
 public:
  virtual ~BaseStates() = default;
  virtual const StatesSchema& schema() const = 0;

  // Whether the record type declares that state, held here or not.
  bool has_state(std::string_view name) const { return schema().find(name) != nullptr; }
  // Whether this record holds a value for that state.
  bool holds(std::string_view name) const;
  // "SwitchStates(power=BoolStateVal(...), connected=None)".
  std::string repr() const;

 protected:
  BaseStates() = default;
  BaseStates(const BaseStates&) = default;
  BaseStates& operator=(const BaseStates&) = default;
};

template <typename Derived>
class States : public BaseStates {
 public:
  const StatesSchema& schema() const override { return Derived::states_schema(); }
};

namespace detail {

template <typename M>
struct StateMember {
  using Kind = M;
  static constexpr bool optional = false;
};
template <typename K>
struct StateMember<std::optional<K>> {
  using Kind = K;
  static constexpr bool optional = true;
};

template <typename P>
struct MemberPointer;
template <typename R, typename M>
struct MemberPointer<M R::*> {
  using Record = R;
  using Member = StateMember<M>;
};

template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::Record;
template <auto Member>
using StateKindOf = typename MemberPointer<decltype(Member)>::Member::Kind;
template <auto Member>
inline constexpr bool is_optional_v = MemberPointer<decltype(Member)>::Member::optional;

template <auto Member>
const StateKindOf<Member>& held(const BaseStates& record) {
  const auto& member = static_cast<const RecordOf<Member>&>(record).*Member;
  if constexpr (is_optional_v<Member>) {
    return *member;
  } else {
    return member;
  }
}

}  // namespace detail

template <auto Member>
StateField state_field(std::string_view name) {
  using R = detail::RecordOf<Member>;
  using K = detail::StateKindOf<Member>;
  return StateField{
      name,
      K::kind_name,
      !detail::is_optional_v<Member>,
      [](BaseStates& record, const RawRecord& raw) { static_cast<R&>(record).*Member = K::from_raw(raw); },
      [](const RawRecord& raw) { return target_from_raw<K>(raw); },
      [](const BaseStates& record) {
        if constexpr (detail::is_optional_v<Member>) {
          return (static_cast<const R&>(record).*Member).has_value();
        } else {
          return true;
        }
      },
      [](const BaseStates& a, const BaseStates& b) {
        return same_value(detail::held<Member>(a), detail::held<Member>(b));
      },
      [](const BaseStates& record) { return std::any(detail::held<Member>(record).value); },
      [](const BaseStates& record) { return detail::held<Member>(record).repr(); },
  };
}

// One schema entry whose nymea name is the member's name.
#define SOLVANE_STATE(Record, member) ::solvane::state_field<&Record::member>(#member)

// ---------------------------------------------------------------- values

// A number as the caller has it: an integer goes to nymea as a JSON integer,
// a floating-point number as a JSON float (200.0 stays 200.0).
class Number {
 public:
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Number(T value) {  // NOLINT(google-explicit-constructor): numbers pass as they are
    if constexpr (std::is_integral_v<T>) {
      json_ = static_cast<StateInt>(value);
    } else {
      json_ = static_cast<double>(value);
    }
  }

  bool is_integer() const { return json_.is_number_integer(); }
  double as_double() const { return json_.get<double>(); }
  const StateJson& json() const { return json_; }
  // Python's str(): "200", "200.0", "1e-05".
  std::string str() const;

  friend bool operator<(const Number& a, double b) { return a.as_double() < b; }
  friend bool operator>(const Number& a, double b) { return a.as_double() > b; }
  friend bool operator>=(const Number& a, double b) { return a.as_double() >= b; }

 private:
  StateJson json_;
};

// The value of a setter that writes an integer state. Only integer types
// convert: a floating-point argument does not compile, so 13.7 can never be
// cut to 13 on its way to nymea; neither does a boolean.
class Integer {
 public:
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Integer(T value)  // NOLINT(google-explicit-constructor): whole numbers pass as they are
      : value_(static_cast<StateInt>(value)) {
    if (!std::in_range<StateInt>(value)) out_of_range();
  }
  template <std::floating_point T>
  Integer(T value) = delete;

  StateInt value() const { return value_; }

 private:
  [[noreturn]] static void out_of_range();
  StateInt value_;
};

// ---------------------------------------------------------------- devices

// nymea's state values filed under their state names, in nymea's order.
using RawStates = std::vector<std::pair<std::string_view, const RawRecord*>>;

// What of a broken reading was whole: the states built, by their place in
// the schema. Its record is read only through those places.
struct BrokenPart {
  std::shared_ptr<const BaseStates> record;
  std::uint64_t whole = 0;
};

// What is known of a device, from the widest notion to the narrowest, and
// who sets it. Three names look alike and are not: the device's flag
// `initialized` (interfaces loaded), its is_initialized() (a whole reading
// came) and EMS::initialized (the pass's set-up ran); each keeps the name the
// rest of the system knows it by.
//   DeviceManager::goes_without(device)  the pass goes without it: nymea did
//                    not list its thing (set by the EMS). Not read again in
//                    this pass, no controller, nothing written; left out like
//                    a thing never read whole.
//   initialized      the registry has loaded the thing class's interfaces
//                    (set by the registry; says nothing of states or values).
//   reading_came()   a reading came, whole or broken: what it listed can be
//                    written (set by set_states).
//   writable(name)   what that state is written by (type id, bounds nymea
//   / bound(...)     gave), from the last reading that listed it; holds no
//                    value (set by set_states).
//   listed_without_value(name)  listed (writable), but the last reading holds
//                    no value of it: read null, or broken in a broken reading.
//   is_initialized() a whole reading came at some time: states() exists
//                    (set by set_states; reading_came() holds too).
//   reading_broken() the last reading was not whole: states() is the last
//                    whole one, stale; whole_in_broken_reading(name) gives
//                    what of the broken one was whole (set by set_states).
//   last_read(name)  the state as nymea last told it, from whichever of the
//                    two is current.
//   last_written(name) what the daemon wrote and nymea took since a reading
//                    last held that state (set by the write path and by the
//                    house memory's give-backs through wrote()); a refused
//                    write is none.
//   write_refused(name) nymea refused the last write of the state (a setter's,
//                    or a give-back's through release_refused()), and it is
//                    still wanted: it ends when a write of it lands, when its
//                    reason ends (forget_refusal) or when no write of it is
//                    asked for after its retry was due (set by the write path
//                    and the house memory's hooks). limit_refused(): one of a
//                    write a grid limit needs: the device draws what it
//                    draws, whatever its limit says.
//   figures_usable() the thing's own figures may be decided on:
//                    is_initialized(), not broken, and the thing not in a
//                    spell of broken readings that left it out (the EMS sets
//                    its part each cycle). A device held for another thing's
//                    broken reading keeps usable figures: that is steered().
//   steered()        its controller is updated in this cycle, neither held
//                    nor left out for a broken reading it rests on, its own
//                    or another thing's; the EMS sets it each cycle and reads
//                    it back (EMS::steered), the grid-limit tier reads it.
//
// Which a caller uses for what:
//   set-points       decided from states() only while figures_usable(), and
//                    written only while steered().
//   limits           reach every device, steered or not: they are written by
//                    writable()/bound() and count what is known (known_as),
//                    never a value that never came, and a device whose limit
//                    write nymea refuses at what it draws.
//   writes           need writable(name). A setter sends at every call but
//                    one: the same value nymea refused waits for its retry
//                    (1, 2, 4, 8, then every 10 s), unless a grid limit
//                    covering the device needs it (grid_limit_needs: it
//                    lowers a draw or a production or holds it lowered), the
//                    EMS stops, or nymea took a refused write since; a
//                    refusal that took nymea longer waits at least as long.
//   already there?   known_at(name, value): what the daemon wrote and nymea
//                    took counts until a reading shows the state; shows()
//                    where a write must go again until a reading shows it.
//   values           last_read/known_as; a broken reading's stale record
//                    never counts.
// What the house memory keeps of a write (release_ledger.hpp): the note of
// a forced state is made before or with the write, with what gives it back,
// what the daemon wrote over it and when (to the millisecond), so that a
// restart tells its own writes from its owner's and keeps a dwell; a note is
// dropped once its give-back landed (a heat pump's move back to SG-Ready 2
// keeps its time and the level left in a note that forces nothing).
class BaseDevice {
 public:
  virtual ~BaseDevice();
  BaseDevice(const BaseDevice&) = delete;
  BaseDevice& operator=(const BaseDevice&) = delete;

  // The nymea thing id: the device's identity.
  const std::string nymea_thing_id;
  // Set by the registry from nymea's thing list in every update.
  std::optional<std::string> nymea_thing_class_id;
  // The thing class's interface names; set by the registry after the first update.
  std::vector<std::string> interfaces;
  // The registry has loaded the interfaces (not the same as is_initialized()).
  bool initialized = false;
  // The change signals this device has looked up, by name.
  std::map<std::string, Signal*, std::less<>> signals;
  // "solvane.devices.base_device.<class name>".
  logging::Logger& log;
  // Set by the controller's constructor; not owned. Whoever destroys the
  // controller first clears it.
  BaseController* controller = nullptr;

  // The registry holding the device; null while unregistered.
  DeviceManager* device_manager() const { return device_manager_; }
  // Called by the registry: from now on the setters send through `nycli`,
  // their refusals paced by `pacing` (null: on the system's clock alone).
  void registered_with(DeviceManager& registry, NymeaClient& nycli, WritePacing* pacing = nullptr);
  // Called by a registry that goes away: the setters refuse to send again.
  void unregistered();

  // "Battery", "HeatPump", ...
  const std::string& class_name() const { return class_name_; }

  // The devices a grid operator's limit cut in this cycle so that this one
  // may draw more (set by the grid-limit tier each cycle): its raise waits
  // while nymea refuses one of those cuts.
  std::vector<const BaseDevice*> lpc_cuts_for_raise;
  // None of those cuts is refused.
  bool raise_cuts_landed() const;

  // The thing's name in nymea; set by the registry from nymea's thing list in
  // every update, none before.
  const std::optional<std::string>& nymea_name() const { return nymea_name_; }
  void set_nymea_name(std::string_view name);
  // How the daemon's own lines name the device, so that an installer knows it
  // without a lookup: its name in nymea and its thing id ("'Heat pump'
  // {8ad9…}"), the thing id alone while the name is unknown.
  const std::string& label() const { return label_; }

  // Present power in W; the base has none.
  virtual std::optional<double> current_power() const { return std::nullopt; }
  // Highest power in W; the base has none.
  virtual std::optional<double> max_power() const { return std::nullopt; }
  // Whether a grid operator's limit, as the grid-limit tier set it in this
  // cycle, covers the device now. The kinds under no limit are never covered.
  virtual bool under_grid_limit() const { return false; }
  // Whether writing `value` to the state lowers what the device draws or
  // produces, or holds it lowered (a limit's switch on), compared with what
  // is known of it (known_as): one function per kind over the states a grid
  // operator's limit is written through; a raise or a switch-on is none.
  // The kinds under no limit lower nothing.
  virtual bool write_lowers(std::string_view /*state_name*/, const StateJson& /*value*/) const { return false; }
  // Whether writing `value` to the state is one that a limit covering the
  // device now needs (write_lowers): it is tried in every cycle that asks
  // for it until nymea takes it.
  bool grid_limit_needs(std::string_view state_name, const StateJson& value) const {
    return under_grid_limit() && write_lowers(state_name, value);
  }

  // A states record exists: a whole reading came at some time. A thing never
  // read whole has none, and is written by writable() alone.
  bool is_initialized() const { return states_ != nullptr; }
  // The last reading gave no record: the current one (if any) is the last
  // whole one.
  bool reading_broken() const { return reading_broken_; }
  // What the state can be written by, from the last reading that listed it,
  // whole or broken (a state listed but read null included); null for a
  // state the thing never listed, or that a whole reading no longer lists.
  const StateTarget* writable(std::string_view state_name) const;
  // A bound (&StateTarget::minValue or maxValue) of a state the thing lists,
  // as nymea gave it; none otherwise.
  std::optional<double> bound(std::string_view state_name, std::optional<double> StateTarget::*which) const {
    const StateTarget* target = writable(state_name);
    return target != nullptr ? target->*which : std::nullopt;
  }
  // The values a state the thing lists can take, as its thing class's state
  // type lists them ("possibleValues"); null where it lists none.
  const StateJson* possible_values(std::string_view state_name) const {
    const StateTarget* target = writable(state_name);
    return target != nullptr ? state_types_.possible_values_for(target->stateTypeId) : nullptr;
  }
  // A reading came, whole or broken: what it listed can be written.
  bool reading_came() const { return !targets_.empty(); }
  // The value of a state that was whole in the last reading when that
  // reading was broken; no value otherwise.
  std::optional<std::any> whole_in_broken_reading(std::string_view state_name) const;
  // Whether decisions may be taken on the current record's figures: not
  // while the EMS holds or leaves out what reads them (broken readings), nor
  // without a record.
  bool figures_usable() const { return figures_usable_ && is_initialized() && !reading_broken_; }
  void set_figures_usable(bool usable) { figures_usable_ = usable; }
  // Whether its controller steers it: not while the EMS holds it or leaves it
  // out for a broken reading it rests on (its own or another thing's).
  bool steered() const { return steered_; }
  void set_steered(bool steered) { steered_ = steered; }
  // The current record; AssertionFailure "set_states not yet called" before the first.
  const BaseStates& base_states() const;
  // The current record, null before the first. Holding it keeps these values.
  const std::shared_ptr<const BaseStates>& base_states_ptr() const { return states_; }
  // The schema of this kind's records.
  const StatesSchema& state_class() const { return _state_class; }

  logging::Logger& get_logger() const;

  // Builds a new states record from the thing class's state types ("id",
  // "name", "possibleValues") and the thing's state values ("stateTypeId",
  // "value", "filter", bounds), makes it current and announces each state
  // that changed. A value whose state type is unknown is a LookupError, a
  // record that cannot be built a BrokenReadingError; either leaves the
  // previous record current.
  void set_states(const StateJson& raw_state_types, const StateJson& raw_state_vals);
  // The same with the state types indexed and the state values as raw records
  // (read only while this runs).
  void set_states(const StateTypeIndex& state_types, std::span<const RawRecord* const> raw_state_vals);
  void set_states(const nlohmann::json& raw_state_types, const nlohmann::json& raw_state_vals);

  // The signal `name` from this device's table; with `create`, looked up
  // process-wide and added first. LookupError "Signal <name> not found." otherwise.
  Signal& get_signal(std::string_view name, bool create = false);
  bool has_interface(std::string_view interface_name) const;

  std::size_t hash() const { return std::hash<std::string>{}(nymea_thing_id); }
  // Same kind and same thing id.
  bool operator==(const BaseDevice& other) const;

  // The state's value as nymea last told it: while the reading is broken,
  // from the part of it that was whole (none for a state broken in it), else
  // from the current record. No value for a state not held.
  std::optional<std::any> last_read(std::string_view state_name) const;
  template <typename T>
  std::optional<T> last_read_as(std::string_view state_name) const {
    const auto value = last_read(state_name);
    const T* typed = value ? std::any_cast<T>(&*value) : nullptr;
    return typed != nullptr ? std::optional<T>(*typed) : std::nullopt;
  }
  // Whether the state is at that value as the last reading shows it (a
  // number compared as a number; see last_read); where the reading holds no
  // value of it (read null, or broken), as the daemon last wrote it. A write
  // the reading does not show yet does not count while the reading holds a
  // value: what must be sent again until nymea shows it asks this.
  bool shows(std::string_view state_name, const StateJson& value) const;
  // Listed (see writable), but the last reading holds no value of it: read
  // null, or broken in a broken reading.
  bool listed_without_value(std::string_view state_name) const {
    return writable(state_name) != nullptr && !last_read(state_name).has_value();
  }

  // The value the daemon last wrote to the state and nymea took, through a
  // setter or the house memory's release, where no reading that holds the
  // state came since: a write newer than the reading; null otherwise.
  const StateJson* last_written(std::string_view state_name) const;
  // Called for every write nymea took.
  void wrote(std::string_view state_name, const StateJson& value);
  // The state as far as it is known: as the daemon last wrote it where that
  // write is newer than the last reading of it (see last_written), else as
  // the last reading shows it. A write the reading does not show yet is what
  // the device holds: a stop compared with the reading before it would give
  // nothing back. A broken reading's stale record never counts.
  bool known_at(std::string_view state_name, const StateJson& value) const;
  template <typename T>
  std::optional<T> known_as(std::string_view state_name) const {
    const StateJson* written = last_written(state_name);
    if (written == nullptr) return last_read_as<T>(state_name);
    if constexpr (std::is_same_v<T, bool>) {
      if (written->is_boolean()) return written->get<bool>();
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (written->is_number()) return written->get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (written->is_string()) return written->get<std::string>();
    }
    return std::nullopt;
  }
  // How many writes nymea refused so far, those held back for their retry
  // included: compared before and after a write, it tells whether that write
  // landed.
  std::uint64_t refused_writes() const { return refused_writes_; }
  // nymea refused the last write of the state, through a setter or the house
  // memory's give-back, and no write of it landed since.
  bool write_refused(std::string_view state_name) const {
    return !refusals_.empty() && refusals_.find(state_name) != refusals_.end();
  }
  // nymea refuses a write that the device's grid limit needed
  // (grid_limit_needs), and none of that state landed since: the device
  // draws what it draws, whatever its limit says. A refused raise or
  // switch-on is none.
  bool limit_refused() const;
  // A refused write of the state is due again: sent now, it would go out
  // rather than wait for its retry. False when none is refused.
  bool retry_due(std::string_view state_name) const;
  // The refused write of the state is one its caller tries until it lands or
  // its reason ends (forget_refusal).
  void retried_until_reason_ends(std::string_view state_name) const;
  // A write that changed a value landed less than `settle` s ago, and the
  // device's power has not moved since: its reading may not show it yet.
  // With `raises`, only a write that lowers nothing counts.
  bool reading_lags(double settle, bool raises = false) const;
  // What a refused write of the state, tried until its reason ends, was for
  // has ended: a write of it goes out at once again, and the refusal's line
  // says it ended. Other refusals end only when a write lands or none is
  // asked for any more.
  void forget_refusal(std::string_view state_name) const;
  // nymea refused the house memory's give-back of the state (`value`): the
  // house memory tries it again and logs it; here it is the state's refusal.
  void release_refused(std::string_view state_name, const StateJson& value);

 protected:
  BaseDevice(std::string nymea_thing_id, std::string_view class_name, const StatesSchema& state_class);

  void _apply_states(const RawStates& raw_state_vals_dict);
  // `targets` receives what each listed state can be written by.
  void _initialize_states(const RawStates& raw_state_vals_dict, std::vector<std::optional<StateTarget>>& targets);
  void _update_states(const RawStates& raw_state_vals_dict, std::vector<std::optional<StateTarget>>& targets);
  // Announces one state of the current record on "<name>_changed".
  void _on_nymea_state_change(std::string_view state_type_name);

  // For write_lowers: whether the number `value` lies below the state's
  // known value. Not known, or its switch `active` not known to be on, the
  // state limits nothing, and any value lowers it.
  bool below_known(std::string_view state_name, const StateJson& value, std::string_view active = {}) const;

  // AssertionFailure naming the kind and the state to be written when the
  // device is not registered.
  void _require_registered(std::string_view state_name) const;
  [[noreturn]] void _missing_state(std::string_view state_name) const;
  // The target of a state to be written; AssertionFailure naming kind and
  // state when the thing does not list it.
  const StateTarget& _target(std::string_view state_name) const;
  // Sends one action writing a state once the device is registered: this
  // thing, the state's type id, the value. The state must be listed (see
  // _target), but a required state nymea never listed is only not written.
  // ValueError for a value that is not a finite number. A write nymea
  // refused is held back, the same value, until its retry (1, 2, 4, 8, then
  // every 10 s, and no sooner than nymea took to answer) or until a refused
  // write to any thing lands; another value goes out at once, and so does a
  // write a grid operator's limit needs (grid_limit_needs) unless its
  // refusal took nymea longer than the time since, and every write at the
  // stop (see WritePacing).
  // A refusal is logged when it starts, at most once a minute while it
  // lasts, and once when a write of that state lands or is no longer asked
  // for.
  void _write(std::string_view state_name, const StateJson& value) const;

  const StatesSchema& _state_class;

 private:
  std::string class_name_;
  std::optional<std::string> nymea_name_;
  std::string label_;
  std::shared_ptr<const BaseStates> states_;
  // By the state's place in the schema.
  std::vector<std::optional<StateTarget>> targets_;
  // The thing class's state types as the last reading was filed by (shared
  // with the registry's copy: nothing is copied per reading).
  StateTypeIndex state_types_;
  bool reading_broken_ = false;
  bool logged_construction_ = false;
  BrokenPart broken_part_;
  bool figures_usable_ = true;
  bool steered_ = true;
  // What the sends wrote: bookkeeping of the setters, which are const.
  // An entry goes with any reading that holds the state, so one that is
  // here is newer than the reading.
  mutable std::map<std::string, StateJson, std::less<>> written_;
  mutable std::uint64_t refused_writes_ = 0;
  // Monotonic s of the last landed write that changed a value, of the last
  // one of those that lowers nothing, and of the last reading whose
  // currentPower differed from the one before.
  mutable std::optional<double> changed_at_;
  mutable std::optional<double> raised_at_;
  std::optional<double> power_moved_at_;
  // A state whose last write nymea refused: the value, how often in a row,
  // when it was tried last and may be tried again, when a write of it was
  // last asked for (monotonic s), whether the device's grid limit needed it,
  // and whether its caller tries it until its reason ends.
  struct Refusal {
    StateJson value;
    RefusalBackOff back_off;
    double asked = 0;
    bool limit = false;
    bool retried = false;
  };
  mutable std::map<std::string, Refusal, std::less<>> refusals_;
  mutable logging::ConditionLog refusal_log_{logging::WARNING};
  void record_written(std::string_view state_name, const StateJson& value) const;
  // Monotonic seconds from the registry's clock.
  double monotonic_now() const;
  // A write of the state landed: its refusal, if any, is over.
  void refusal_over(std::string_view state_name) const;
  // nymea refused a write of the state, its answer taking `took` s: its
  // refusal starts or goes on.
  Refusal& refused(std::string_view state_name, const StateJson& value, double took = 0) const;
  // No write of the state is wanted any more: its refusal ends with that line.
  void stop_refusal(std::string_view state_name) const;
  // Ends the refusals no write asked for since a retry was due.
  void drop_unasked_refusals() const;
  DeviceManager* device_manager_ = nullptr;
  NymeaClient* nycli_ = nullptr;
  WritePacing* pacing_ = nullptr;
};

// A device kind over its states record type.
template <typename TStates>
class Device : public BaseDevice {
 public:
  using States = TStates;

  // The current record; AssertionFailure "set_states not yet called" before the first.
  const TStates& states() const { return static_cast<const TStates&>(base_states()); }
  // The current record, null before the first.
  std::shared_ptr<const TStates> _states() const { return std::static_pointer_cast<const TStates>(base_states_ptr()); }

 protected:
  Device(std::string nymea_thing_id, std::string_view class_name)
      : BaseDevice(std::move(nymea_thing_id), class_name, TStates::states_schema()) {}

};

}  // namespace solvane

template <>
struct std::hash<solvane::BaseDevice> {
  std::size_t operator()(const solvane::BaseDevice& device) const noexcept { return device.hash(); }
};
