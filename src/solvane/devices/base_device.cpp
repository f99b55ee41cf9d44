/*
 * Keeps a device's last reading as a typed record and sends its writes to nymea. A reading is
 * filed by state name, built into a fresh record against the device's schema and swapped in, and
 * each declared state whose value changed is then announced by signal. A broken reading throws but
 * keeps what of it was whole. A write needs a registered device and a state some reading has
 * listed; once accepted it stands as the known value until a reading holds that state. A refused
 * write is held with a back-off, which later writes, readings and the grid limit checks consult.
 */
#include "solvane/devices/base_device.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <typeinfo>

#include <fmt/format.h>

#include "solvane/foundation/back_off.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea/nymea_client.hpp"

namespace solvane {

namespace {

constexpr std::string_view kBaseModule = "solvane.devices.base_device";

// A refused write that nobody asked for again this long after its retry was
// due is no longer wanted, s.
constexpr double kUnaskedRefusal = 5;

// Two values of a state as a device holds them: a number as a number.
bool same_value(const StateJson& a, const StateJson& b) {
  // Compared as doubles, so an integer 16 that was written matches a 16.0 asked for later.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

// The parent of every device's logger exists from the start.
[[maybe_unused]] logging::Logger& base_device_log = logging::get_logger(kBaseModule);

// Turns nymea's list of values into name and entry pairs, in the order of first appearance. The
// entries stay pointers into the caller's records, so the result must not outlive them.
RawStates file_by_name(const StateTypeIndex& index, std::span<const RawRecord* const> raw_state_vals) {
  RawStates by_name;
  by_name.reserve(raw_state_vals.size());
  for (const RawRecord* entry : raw_state_vals) {
    const RawMember id = entry->is_object() ? entry->member("stateTypeId") : RawMember{};
    if (id.kind != RawMember::Kind::Text) throw LookupError("State value without a text 'stateTypeId'");
    std::string_view name = index.name_for(id.text);
    auto known = std::find_if(by_name.begin(), by_name.end(), [&](const auto& e) { return e.first == name; });
    if (known != by_name.end()) {
      known->second = entry;  // a later value wins and keeps the earlier place
    } else {
      by_name.emplace_back(name, entry);
    }
  }
  return by_name;
}

// What is wrong with one state's value, as a user reads it: the value's
// faults without the "Invalid <value type>: " they are raised under.
std::string_view state_fault(std::string_view what) {
  // "Invalid Integer: too large" becomes "too large"; a text without that prefix or without ": "
  // is returned whole. The result is a view into the exception's text, so it has to be copied
  // before the catch block ends.
  const auto colon = what.find(": ");
  return what.starts_with("Invalid ") && colon != std::string_view::npos ? what.substr(colon + 2) : what;
}

// What one reading lists: by the state's place in the schema, the target of
// each declared state it lists.
using Targets = std::vector<std::optional<StateTarget>>;

// Builds a record of the schema's type. `declared` receives the declared
// states that nymea delivered with a value, in nymea's order; `targets` what
// each listed state can be written by. An optional state read null holds no
// value; a required one read null, or any value its kind cannot take, makes
// the reading broken, and `part` then keeps what of it was whole.
std::shared_ptr<const BaseStates> build_record(const StatesSchema& schema, const RawStates& raw,
                                               const std::string& thing_id,
                                               std::vector<const StateField*>& declared, Targets& targets,
                                               BrokenPart& part) {
  std::unique_ptr<BaseStates> record = schema.make();
  // One bit for each schema place whose value was built without a fault; the third field has place
  // 2 and so bit 4.
  std::uint64_t whole = 0;
  declared.reserve(raw.size());
  targets.assign(schema.fields().size(), std::nullopt);
  std::string faults;
  auto fault = [&faults](std::string_view name, std::string_view why) {
    faults += faults.empty() ? "" : "; ";
    faults += fmt::format("{}: {}", name, why);
  };
  const StateField* first = schema.fields().data();
  for (const auto& [name, entry] : raw) {
    const StateField* field = schema.find(name);
    if (field == nullptr) continue;
    // The lookup returns a pointer into the schema's contiguous field list, so the distance from
    // its first element is the place. Targets and whole bits are indexed by this same number.
    const auto place = static_cast<std::size_t>(field - first);
    // Listed, so it can be written, whatever its value reads.
    targets[place] = field->target(*entry);
    // Skipped after its target was set: an optional state read null stays writable, but it is
    // neither announced nor marked whole.
    if (!field->required && entry->is_object() && entry->member("value").kind == RawMember::Kind::Null) continue;
    try {
      // Only a ValueError is collected, so one message can name the faults of several states. Any
      // other exception leaves at once.
      field->build(*record, *entry);
    } catch (const ValueError& error) {
      fault(name, state_fault(error.what()));
      continue;
    }
    whole |= std::uint64_t{1} << place;
    declared.push_back(field);
  }
  // Tested on the targets, not on the whole bits: a required state that came with a bad value has
  // already been reported above and is not reported a second time as missing.
  for (const StateField& field : schema.fields()) {
    if (field.required && !targets[static_cast<std::size_t>(&field - first)]) {
      fault(field.name, "required state not delivered");
    }
  }
  // The half-built record is handed out through `part` before the throw. `targets` is filled by
  // reference too, so the caller can use both although no record is returned.
  if (!faults.empty()) {
    part = BrokenPart{std::shared_ptr<const BaseStates>(std::move(record)), whole};
    throw BrokenReadingError(
        fmt::format("Invalid {} of thing {}: {}", schema.record_name(), pyfmt::py_repr(thing_id), faults), faults);
  }
  return record;
}

}  // namespace

// ---------------------------------------------------------------- records

StatesSchema::StatesSchema(std::string_view record_name, Factory make, std::initializer_list<StateField> fields)
    : record_name_(record_name), make_(make), fields_(fields) {
  // The whole mask has 64 bits, and shifting by 64 or more would be undefined.
  check(fields_.size() <= 64, "A states record declares at most 64 states");
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    // The lookup returns the first field of that name, so a second declaration gets a pointer to
    // the first one and fails the check.
    check(find(it->name) == &*it, "A states record declares each state once");
  }
}

// Returns a pointer into the schema's own list, or null for an undeclared name. Callers subtract
// the start of the list from it to get the state's place, so it must never point to a copy.
const StateField* StatesSchema::find(std::string_view name) const {
  for (const StateField& field : fields_) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// False both for a state the schema does not declare and for a declared one without a value.
bool BaseStates::holds(std::string_view name) const {
  const StateField* field = schema().find(name);
  return field != nullptr && field->present(*this);
}

std::string BaseStates::repr() const {
  std::string text(schema().record_name());
  text += '(';
  bool first = true;
  for (const StateField& field : schema().fields()) {
    if (!first) text += ", ";
    first = false;
    text += field.name;
    text += '=';
    text += field.present(*this) ? field.repr(*this) : std::string("None");
  }
  text += ')';
  return text;
}

// Integers take their own branch so that large ones keep all their digits; a double is exact only
// up to 2^53.
std::string Number::str() const {
  return is_integer() ? pyfmt::py_repr(json_.get<long long>()) : pyfmt::py_repr(json_.get<double>());
}

// Raised as a ValueError, the type build_record collects as a state's fault instead of letting it
// end the reading at once.
void Integer::out_of_range() { throw ValueError("Integer value out of range"); }

// ---------------------------------------------------------------- devices

BaseDevice::BaseDevice(std::string nymea_thing_id_, std::string_view class_name, const StatesSchema& state_class)
    : nymea_thing_id(std::move(nymea_thing_id_)),
      log(logging::get_logger(fmt::format("{}.{}", kBaseModule, class_name))),
      _state_class(state_class),
      class_name_(class_name),
      label_(nymea_thing_id) {}

BaseDevice::~BaseDevice() = default;

void BaseDevice::set_nymea_name(std::string_view name) {
  if (nymea_name_ == name) return;
  // The label is rebuilt only when the name changes; an empty name brings back the bare thing id.
  nymea_name_ = std::string(name);
  // Quoted as Python would: a name cannot break or forge a log line.
  label_ = name.empty() ? nymea_thing_id : fmt::format("{} {}", pyfmt::py_repr(name), nymea_thing_id);
}

// Throws until a first whole reading has come, as a broken first one leaves the record unset. The
// next whole reading replaces the record, so the reference must not be kept across readings.
const BaseStates& BaseDevice::base_states() const {
  if (!states_) throw AssertionFailure("set_states not yet called");
  return *states_;
}

logging::Logger& BaseDevice::get_logger() const {
  return logging::get_logger(fmt::format("{}.{}", kBaseModule, class_name_));
}

void BaseDevice::set_states(const StateJson& raw_state_types, const StateJson& raw_state_vals) {
  const StateTypeIndex state_types = StateTypeIndex::of(raw_state_types);
  state_types.check();
  if (!raw_state_vals.is_array()) throw TypeError("State values must be a list");
  // Must stay alive during the call below, which receives the entries as pointers.
  const JsonRecords records(raw_state_vals);
  set_states(state_types, records.entries());
}

void BaseDevice::set_states(const StateTypeIndex& state_types, std::span<const RawRecord* const> raw_state_vals) {
  state_types.check();
  RawStates by_name = file_by_name(state_types, raw_state_vals);
  // Replaced only after the values were filed: an entry without a text id throws before this line
  // and leaves the device as it was.
  state_types_ = state_types;
  _apply_states(by_name);
}

void BaseDevice::_apply_states(const RawStates& raw_state_vals_dict) {
  // Each reading is the occasion to clear out refused writes nobody asks for any more, whether it
  // turns out whole or broken.
  if (!refusals_.empty()) drop_unasked_refusals();
  Targets listed;
  try {
    // The record is still unset after broken first readings, so the first whole one is handled as
    // the initial one and announces every value it delivered.
    if (!states_) {
      _initialize_states(raw_state_vals_dict, listed);
    } else {
      _update_states(raw_state_vals_dict, listed);
    }
  } catch (const BrokenReadingError&) {
    // From here last_read answers only from the whole part of this reading, not from the older
    // record in states_.
    reading_broken_ = true;
    // A broken reading lists what it lists; what it leaves out may still be
    // written as an earlier reading listed it.
    if (targets_.size() != listed.size()) targets_.resize(listed.size());
    // If earlier readings listed places 0, 1 and 2 and this one lists 0 and 1, place 2 keeps its
    // earlier target.
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (listed[i]) targets_[i] = std::move(listed[i]);
    }
    // What this reading holds whole is newer than any write.
    for (auto it = written_.begin(); it != written_.end();) {
      // A state this reading could not deliver whole keeps its written value, which is then the
      // newest that is known of it.
      it = whole_in_broken_reading(it->first) ? written_.erase(it) : std::next(it);
    }
    // The caller still gets the error; the bookkeeping above only keeps the device usable until
    // the next reading.
    throw;
  }
  targets_ = std::move(listed);
  reading_broken_ = false;
  broken_part_ = {};
  // A whole reading holds each state's value, but for an optional one read
  // null: what the daemon wrote to that one is still all that is known.
  for (auto it = written_.begin(); it != written_.end();) {
    it = last_read(it->first) ? written_.erase(it) : std::next(it);
  }
}

// Null for an undeclared state and for one no reading has listed. The size test covers the time
// before the first reading, when the target list is empty. The pointer refers into that list,
// which every reading may change.
const StateTarget* BaseDevice::writable(std::string_view state_name) const {
  const StateField* field = _state_class.find(state_name);
  if (field == nullptr) return nullptr;
  const auto place = static_cast<std::size_t>(field - _state_class.fields().data());
  return place < targets_.size() && targets_[place] ? &*targets_[place] : nullptr;
}

// Gives a value only while the latest reading is the broken one and this state's bit was set in
// it. Without the bit, the record's field holds nothing that was read.
std::optional<std::any> BaseDevice::whole_in_broken_reading(std::string_view state_name) const {
  const StateField* field = _state_class.find(state_name);
  if (!reading_broken_ || field == nullptr || !broken_part_.record) return std::nullopt;
  const auto bit = std::uint64_t{1} << (field - _state_class.fields().data());
  if ((broken_part_.whole & bit) == 0) return std::nullopt;
  return field->value(*broken_part_.record);
}

void BaseDevice::set_states(const nlohmann::json& raw_state_types, const nlohmann::json& raw_state_vals) {
  set_states(StateJson(raw_state_types), StateJson(raw_state_vals));
}

void BaseDevice::_initialize_states(const RawStates& raw_state_vals_dict, Targets& targets) {
  // Logged once per device, although this runs again for each reading until one is whole.
  if (!logged_construction_) log.info("Constructing states for \"{}\"", class_name_);
  logged_construction_ = true;
  std::vector<const StateField*> declared;
  // A broken reading throws before the assignment, so the record stays unset and nothing is
  // announced.
  states_ = build_record(_state_class, raw_state_vals_dict, nymea_thing_id, declared, targets, broken_part_);
  for (const StateField* field : declared) _on_nymea_state_change(field->name);
}

void BaseDevice::_update_states(const RawStates& raw_state_vals_dict, Targets& targets) {
  std::vector<const StateField*> declared;
  std::shared_ptr<const BaseStates> fresh =
      build_record(_state_class, raw_state_vals_dict, nymea_thing_id, declared, targets, broken_part_);
  // Swapped before the signals go out, so that a receiver asking the device finds the new values.
  // The local pointer keeps the old record alive for the comparison.
  const std::shared_ptr<const BaseStates> old = std::exchange(states_, fresh);
  for (const StateField* field : declared) {
    // A state that had no value before counts as changed. One that has now turned null is not
    // among the declared ones, so its loss sends no signal.
    if (field->present(*old) && field->same(*old, *fresh)) continue;
    // Stamped for reading_lags, which takes a measured power that moved after a write as a sign
    // that the reading has caught up.
    if (field->name == "currentPower") power_moved_at_ = monotonic_now();
    _on_nymea_state_change(field->name);
  }
}

void BaseDevice::_on_nymea_state_change(std::string_view state_type_name) {
  // A receiver may have replaced the record meanwhile: announce what is current.
  const std::shared_ptr<const BaseStates> current = states_;
  const StateField* field = current ? _state_class.find(state_type_name) : nullptr;
  if (field == nullptr || !field->present(*current)) return;
  // A change of "power" goes out as "power_changed", with this device as the sender and the typed
  // value as the payload.
  const std::string signal_name = fmt::format("{}_changed", state_type_name);
  if (log.is_enabled_for(logging::DEBUG)) {
    log.debug("{} changed. Sending signal {}.", field->repr(*current), signal_name);
  }
  get_signal(signal_name, true).send(std::any(this), field->value(*current));
}

Signal& BaseDevice::get_signal(std::string_view name, bool create) {
  if (auto it = signals.find(name); it != signals.end()) return *it->second;
  // Without `create`, only names this device has looked up with it before are found.
  if (!create) throw LookupError(fmt::format("Signal {} not found.", name));
  Signal& found = solvane::signal(name);
  signals.emplace(std::string(name), &found);
  return found;
}

bool BaseDevice::has_interface(std::string_view interface_name) const {
  return std::find(interfaces.begin(), interfaces.end(), interface_name) != interfaces.end();
}

// Compares the concrete class and the thing id; two objects for the same thing are equal whatever
// their states read.
bool BaseDevice::operator==(const BaseDevice& other) const {
  return typeid(*this) == typeid(other) && nymea_thing_id == other.nymea_thing_id;
}

// The pointers are borrowed: the client and the pacing must stay valid until unregistered() is
// called. Without a pacing, writes use default back-off rules and the system clock.
void BaseDevice::registered_with(DeviceManager& registry, NymeaClient& nycli, WritePacing* pacing) {
  device_manager_ = &registry;
  nycli_ = &nycli;
  pacing_ = pacing;
}

void BaseDevice::unregistered() {
  device_manager_ = nullptr;
  nycli_ = nullptr;
  pacing_ = nullptr;
}

void BaseDevice::_require_registered(std::string_view state_name) const {
  if (nycli_ == nullptr) {
    throw AssertionFailure(fmt::format("{} {} is not registered: cannot write {}", class_name_,
                                       pyfmt::py_repr(nymea_thing_id), state_name));
  }
}

void BaseDevice::_missing_state(std::string_view state_name) const {
  throw AssertionFailure(
      fmt::format("{} {} has no state {} to write", class_name_, pyfmt::py_repr(nymea_thing_id), state_name));
}

const StateTarget& BaseDevice::_target(std::string_view state_name) const {
  const StateTarget* target = writable(state_name);
  if (target == nullptr) _missing_state(state_name);
  return *target;
}

// The common path of writes: check the target and the value, hold back a repeated refusal, send,
// then record the outcome. Registration is checked first, so an unregistered device throws even
// for a state nymea never listed.
void BaseDevice::_write(std::string_view state_name, const StateJson& value) const {
  _require_registered(state_name);
  const StateTarget* target = writable(state_name);
  const StateField* field = _state_class.find(state_name);
  // A required state nymea never listed has no type id to write it by.
  if (target == nullptr && field != nullptr && field->required) {
    log.debug("Not writing {} of {}: nymea never delivered that state.", state_name, label());
    return;
  }
  const std::string& state_type_id = _target(state_name).stateTypeId;
  // JSON has no notation for NaN or infinity, so such a value is stopped before it reaches the
  // client.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    throw ValueError(fmt::format("Refusing to send {} to {}: not a finite number", pyfmt::py_repr(value.get<double>()),
                                 state_name));
  }
  auto held = refusals_.empty() ? refusals_.end() : refusals_.find(state_name);
  if (held != refusals_.end()) {
    static const WritePacing unpaced;
    const double now = monotonic_now();
    // Noted even when the write is then held back: this stamp is what keeps drop_unasked_refusals
    // from dropping a refusal that is still wanted.
    held->second.asked = now;
    // The value nymea refused waits for its retry; a new one goes out now,
    // and so does one a grid limit needs.
    const Refusal& refusal = held->second;
    if ((pacing_ != nullptr ? *pacing_ : unpaced).waits(refusal.back_off, grid_limit_needs(state_name, value), now) &&
        same_value(refusal.value, value)) {
      ++refused_writes_;
      return;
    }
  }
  // Both answers are needed before sending, because record_written makes the new value the known
  // one and the comparison would then find no change.
  const bool changes = !known_at(state_name, value);
  const bool raises = changes && !write_lowers(state_name, value);
  // The device refused; the connection is fine and the next poll shows the
  // state it has.
  const double sent_at = monotonic_now();
  if (const auto answer = nycli_->try_execute_action(nymea_thing_id, state_type_id, value)) {
    // The time the answer took is passed on to the back-off, along with the moment of the refusal.
    const double at = refused(state_name, value, monotonic_now() - sent_at).back_off.tried;
    if (!refusal_log_.holds(log, at, {.subject = state_name}, "nymea refused to write {} of {} (state type {}): {}",
                            state_name, label_, state_type_id, *answer) &&
        log.is_enabled_for(logging::DEBUG)) {
      log.debug("nymea refused to write {} of {} (state type {}): {} (again)", state_name, label_, state_type_id,
                *answer);
    }
    // A refused write leaves the change stamps alone, so reading_lags does not wait for an effect
    // that will not come.
    return;
  }
  if (held != refusals_.end()) refusal_over(state_name);
  // Callers may repeat the same value every cycle; only a real change restarts the settling time,
  // or the reading would count as lagging for good.
  if (changes) changed_at_ = monotonic_now();
  if (raises) raised_at_ = changed_at_;
  record_written(state_name, value);
}

BaseDevice::Refusal& BaseDevice::refused(std::string_view state_name, const StateJson& value, double took) const {
  auto held = refusals_.find(state_name);
  if (held == refusals_.end()) held = refusals_.emplace(std::string(state_name), Refusal{}).first;
  Refusal& refusal = held->second;
  const double now = monotonic_now();
  refusal.value = value;
  refusal.asked = now;
  refusal.back_off.refused(now, took);
  refusal.limit = grid_limit_needs(state_name, value);
  // An earlier accepted value is forgotten as well, so the known value falls back to what the last
  // reading shows.
  written_.erase(std::string(state_name));
  // Counts refused attempts here and held-back repeats in _write.
  ++refused_writes_;
  return refusal;
}

void BaseDevice::release_refused(std::string_view state_name, const StateJson& value) { refused(state_name, value); }

// Tells whether the value is lower than what the device is known to have. Known at 16, a 10 is
// below and a 16 is not; with no known number, any number counts as below.
bool BaseDevice::below_known(std::string_view state_name, const StateJson& value, std::string_view active) const {
  if (!value.is_number()) return false;
  // While the `active` state is off or unknown, the known number says nothing about what applies
  // now, so any number passes as below.
  if (!active.empty() && !known_as<bool>(active).value_or(false)) return true;
  std::optional<double> known;
  if (const StateJson* written = last_written(state_name)) {
    // The last write is preferred to the reading, which may be older. A written value that is no
    // number leaves the known one empty, and the result is true.
    if (written->is_number()) known = written->get<double>();
  } else if (const auto read = last_read(state_name)) {
    if (const auto* whole = std::any_cast<StateInt>(&*read)) known = static_cast<double>(*whole);
    if (const auto* number = std::any_cast<double>(&*read)) known = *number;
  }
  return !known || value.get<double>() < *known;
}

bool BaseDevice::limit_refused() const {
  return std::any_of(refusals_.begin(), refusals_.end(), [](const auto& held) { return held.second.limit; });
}

// False without a refusal. Otherwise true once the back-off no longer holds the refused value,
// with the need of a grid limit judged afresh at each call.
bool BaseDevice::retry_due(std::string_view state_name) const {
  const auto found = refusals_.empty() ? refusals_.end() : refusals_.find(state_name);
  if (found == refusals_.end()) return false;
  static const WritePacing unpaced;
  return !(pacing_ != nullptr ? *pacing_ : unpaced)
              .waits(found->second.back_off, grid_limit_needs(state_name, found->second.value), monotonic_now());
}

bool BaseDevice::reading_lags(double settle, bool raises) const {
  const auto& written = raises ? raised_at_ : changed_at_;
  // No lag without such a write, or once the power has moved at or after it. With a settle of 10
  // s, a write at 100 and power last moved at 95, the reading lags at 106 but not at 110; a move
  // at 103 ends it early.
  if (!written || (power_moved_at_ && *power_moved_at_ >= *written)) return false;
  return monotonic_now() - *written < settle;
}

bool BaseDevice::raise_cuts_landed() const {
  // True with no cuts listed. One device still holding a refused limit write is enough to hold the
  // raise back.
  return std::none_of(lpc_cuts_for_raise.begin(), lpc_cuts_for_raise.end(),
                      [](const BaseDevice* cut) { return cut->limit_refused(); });
}

void BaseDevice::retried_until_reason_ends(std::string_view state_name) const {
  // Marks the refusal as one forget_refusal may drop; unmarked ones pass through that call
  // untouched.
  if (const auto found = refusals_.find(state_name); found != refusals_.end()) found->second.retried = true;
}

double BaseDevice::monotonic_now() const {
  static const SystemClock system;
  const Clock* clock = pacing_ != nullptr ? pacing_->clock : nullptr;
  return (clock != nullptr ? *clock : static_cast<const Clock&>(system)).monotonic();
}

// Ends a refusal because a write was accepted. Unlike stop_refusal, it also stamps the end in the
// pacing.
void BaseDevice::refusal_over(std::string_view state_name) const {
  if (refusals_.empty()) return;
  const auto found = refusals_.find(state_name);
  if (found == refusals_.end()) return;
  refusals_.erase(found);
  const double now = monotonic_now();
  refusal_log_.ends(log, now, state_name);
  if (pacing_ != nullptr) pacing_->refusal_ended = now;
}

void BaseDevice::forget_refusal(std::string_view state_name) const {
  if (refusals_.empty()) return;
  const auto found = refusals_.find(state_name);
  if (found != refusals_.end() && found->second.retried) stop_refusal(state_name);
}

// Ends a refusal because the write is given up, not because it went through; the closing log line
// says so.
void BaseDevice::stop_refusal(std::string_view state_name) const {
  const auto found = refusals_.find(state_name);
  if (found == refusals_.end()) return;
  refusals_.erase(found);
  refusal_log_.ends(log, monotonic_now(), state_name,
                    fmt::format("Stopped writing {} of {}, which nymea refused,", state_name, label_));
}

void BaseDevice::drop_unasked_refusals() const {
  const double now = monotonic_now();
  // The 5 s run from the later of the last request and the due retry: asked at 100 with a retry
  // due at 130, a refusal is dropped once the clock passes 135.
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    // Asked for, a write is held back at most until its retry: one not asked
    // for since is no longer wanted.
    const bool unasked = now - std::max(it->second.asked, it->second.back_off.next_try) > kUnaskedRefusal;
    // Copied because stop_refusal erases the entry and still uses the name for its log line; a
    // view of the key would dangle. The iterator moves on first for the same reason.
    const std::string state = it->first;
    ++it;
    if (unasked) stop_refusal(state);
  }
}

const StateJson* BaseDevice::last_written(std::string_view state_name) const {
  const auto found = written_.find(state_name);
  return found == written_.end() ? nullptr : &found->second;
}

// Records an accepted write that did not go through _write. The change stamps stay as they are, so
// it starts no settling time.
void BaseDevice::wrote(std::string_view state_name, const StateJson& value) {
  refusal_over(state_name);
  record_written(state_name, value);
}

void BaseDevice::record_written(std::string_view state_name, const StateJson& value) const {
  const auto found = written_.find(state_name);
  if (found != written_.end()) {
    found->second = value;
  } else {
    written_.emplace(std::string(state_name), value);
  }
}

// The last write counts before the reading here, while shows() asks the reading first and falls
// back on the write only when there is none.
bool BaseDevice::known_at(std::string_view state_name, const StateJson& value) const {
  const StateJson* written = last_written(state_name);
  if (written == nullptr) return shows(state_name, value);
  return same_value(*written, value);
}

std::optional<std::any> BaseDevice::last_read(std::string_view state_name) const {
  // While the latest reading is broken, a state it did not hold whole has no value here, even
  // though the older record may still have one.
  if (reading_broken_) return whole_in_broken_reading(state_name);
  const StateField* field = _state_class.find(state_name);
  if (!states_ || field == nullptr || !field->present(*states_)) return std::nullopt;
  return field->value(*states_);
}

bool BaseDevice::shows(std::string_view state_name, const StateJson& value) const {
  const auto last = last_read(state_name);
  if (!last) {
    const StateJson* written = last_written(state_name);
    return written != nullptr && same_value(*written, value);
  }
  const std::any& held = *last;
  // Kinds must agree: a flag that reads true is not matched by the number 1. Whole numbers and
  // doubles both accept any JSON number of equal value, so 16 matches 16.0.
  if (const auto* flag = std::any_cast<bool>(&held)) return value.is_boolean() && value.get<bool>() == *flag;
  if (const auto* whole = std::any_cast<StateInt>(&held)) {
    return value.is_number() && value.get<double>() == static_cast<double>(*whole);
  }
  if (const auto* number = std::any_cast<double>(&held)) return value.is_number() && value.get<double>() == *number;
  if (const auto* text = std::any_cast<std::string>(&held)) {
    return value.is_string() && value.get_ref<const std::string&>() == *text;
  }
  if (const auto* json = std::any_cast<StateJson>(&held)) return *json == value;
  return false;
}

}  // namespace solvane
