/*
 * Turns Thing descriptions into classes, state types and values on a fake nymea, then steps a unit
 * against them cycle by cycle. The state schema of a device kind decides which states are allowed
 * and which must be filled in. step() updates the devices and then runs the unit, while from_ and
 * last_step_end_ mark positions in the recorded calls, from which actions() and writes() take what
 * was sent.
 */
#include "support/cycle_fixture.hpp"

#include <algorithm>

#include "solvane/devices/base_device.hpp"

namespace solvane::testing {

namespace {

// What a required state the table leaves out starts at.
ThingState default_state(const StateField& field) {
  const std::string name(field.name);
  if (field.kind == "BoolStateVal") return {name, false};
  if (field.kind == "IntStateVal") return {name, 0};
  if (field.kind == "IntRangeStateVal") return {name, 0, 0, 100};
  if (field.kind == "FloatRangeStateVal") return {name, 0.0, 0.0, 100.0};
  if (field.kind == "StrStateVal") return {name, ""};
  if (field.kind == "DictStateVal") return {name, StateJson::object()};
  // A kind not named above starts at 0.0, without a range.
  return {name, 0.0};
}

StateJson raw_value(const ThingState& state) {
  // min_value alone decides whether a range is sent, so a state with a maximum needs a minimum
  // too.
  return state.min_value.is_null() ? sv(state.name, state.value)
                                   : sv(state.name, state.value, state.min_value, state.max_value);
}

// Lists the given states first, in the thing's order, then a default for each required state not
// given; optional ones left out stay absent. A state unknown to the schema throws, so a misspelt
// name fails during setup.
StateJson values_of(const Thing& thing, const StatesSchema& schema) {
  StateJson values = StateJson::array();
  for (const ThingState& state : thing.states) {
    if (schema.find(state.name) == nullptr) {
      throw std::logic_error("CycleFixture: a " + std::string(device_kind_name(thing.kind)) + " has no state " +
                             state.name);
    }
    values.push_back(raw_value(state));
  }
  for (const StateField& field : schema.fields()) {
    const bool given = std::any_of(thing.states.begin(), thing.states.end(),
                                   [&](const ThingState& state) { return state.name == field.name; });
    if (field.required && !given) values.push_back(raw_value(default_state(field)));
  }
  return values;
}

void add_thing_with(FakeNymeaClient& nymea, const Thing& thing, const StatesSchema& schema) {
  StateJson types = StateJson::array();
  for (const StateField& field : schema.fields()) {
    // The size is read before the element is appended, so the indexes run 0, 1, 2 and on in schema
    // order.
    types.push_back({{"id", type_id(field.name)}, {"name", field.name}, {"index", types.size()}});
  }
  StateJson values = values_of(thing, schema);
  std::vector<std::string> interfaces;
  // Takes just the first of the kind's interfaces; further ones have to come from the thing
  // itself.
  for (std::string_view mark : device_kind_interfaces(thing.kind).first(1)) interfaces.emplace_back(mark);
  interfaces.insert(interfaces.end(), thing.interfaces.begin(), thing.interfaces.end());
  // One class per thing, such as "class-bat", lets two things of the same kind differ in their
  // interfaces.
  const std::string class_id = "class-" + thing.id;
  nymea.add_thing_class(class_id, interfaces, std::move(types));
  nymea.add_thing(thing.id, class_id);
  nymea.set_state_values(thing.id, std::move(values));
}

}  // namespace

void add_thing(FakeNymeaClient& nymea, const Thing& thing) {
  // The temporary device lives until the end of the full expression, so its schema stays usable
  // throughout the call.
  add_thing_with(nymea, thing, make_device(thing.kind, thing.id)->state_class());
}

StateJson thing_values(const Thing& thing) { return values_of(thing, make_device(thing.kind, thing.id)->state_class()); }

ThingState::ThingState(std::string name_, StateJson value_) : name(std::move(name_)), value(std::move(value_)) {}

ThingState::ThingState(std::string name_, StateJson value_, StateJson min_value_, StateJson max_value_)
    : name(std::move(name_)),
      value(std::move(value_)),
      min_value(std::move(min_value_)),
      max_value(std::move(max_value_)) {}

CycleFixture::CycleFixture(const std::vector<Thing>& things) {
  std::vector<std::shared_ptr<BaseDevice>> devices;
  for (const Thing& thing : things) {
    auto device = make_device(thing.kind, thing.id);
    add_thing_with(nymea_, thing, device->state_class());
    devices.push_back(std::move(device));
  }
  // The registry reads the thing classes once, when it is built.
  registry_ = std::make_unique<DeviceManager>(nymea_, &clock_);
  for (auto& device : devices) registry_->add_device(std::move(device));
  // Both marks start behind the setup calls, so these count for no step.
  from_ = last_step_end_ = nymea_.calls().size();
}

CycleFixture::~CycleFixture() = default;

void CycleFixture::set(const std::string& thing_id, const std::string& state, StateJson value) {
  nymea_.set_state(thing_id, state, std::move(value));
}

void CycleFixture::set(const std::string& thing_id, const std::string& state, StateJson value, StateJson min_value,
                       StateJson max_value) {
  nymea_.set_state(thing_id, state, std::move(value), std::move(min_value), std::move(max_value));
}

void CycleFixture::remove(const std::string& thing_id, const std::string& state) {
  nymea_.remove_state(thing_id, state);
}

void CycleFixture::step() {
  // The window opens where the last step ended, not at the present call count, so calls a test
  // causes between two steps belong to the next one. If a step ended at 12 calls and the test
  // causes one more, from_ is 12 and that call is included.
  from_ = last_step_end_;
  try {
    registry_->update_devices();
    // A unit is not run on a broken reading (the EMS holds it).
    if (const auto& broken = registry_->broken_readings(); !broken.empty()) {
      throw BrokenReadingError(to_text(broken.front()), broken.front().faults);
    }
    run_unit();
  } catch (...) {
    // A failed step closes its window too; otherwise the next step would report its calls again.
    last_step_end_ = nymea_.calls().size();
    throw;
  }
  last_step_end_ = nymea_.calls().size();
}

void CycleFixture::run_unit() {
  if (unit_) unit_();
}

std::span<const NymeaCall> CycleFixture::since_last_step() const {
  const auto& calls = nymea_.calls();
  // The window is open at its end, so calls made after the step show up here as well.
  return std::span<const NymeaCall>(calls).subspan(std::min(from_, calls.size()));
}

std::vector<Action> CycleFixture::actions() const { return actions_among(since_last_step()); }

std::vector<RecordWrite> CycleFixture::writes() const {
  std::vector<RecordWrite> writes;
  for (const auto& call : since_last_step()) {
    if (!call.method.starts_with("set_")) continue;
    const auto& params = call.args.at("params");
    if (!params.is_object()) continue;
    // One call can give several writes: params of {"a": 1, "b": 2} give one for a and one for b.
    for (const auto& [record, value] : params.items()) writes.push_back({record, value});
  }
  return writes;
}

}  // namespace solvane::testing
