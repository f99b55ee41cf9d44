#include "solvane/foundation/state_vals.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/json_util.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {
namespace {

using value_t = StateJson::value_t;

// A short rendering of an offending value for the error text; price series can
// be long.
std::string brief(const StateJson& value) {
  constexpr std::size_t limit = 60;
  std::string text = value.dump();
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

// Takes the fields of one raw object and collects every fault, so that one
// error names them all.
class FieldReader {
 public:
  FieldReader(const StateJson& raw, std::string_view kind) : raw_(raw), kind_(kind) {
    if (!raw.is_object()) {
      throw ValueError(fmt::format("Invalid {}: expected a state value object, got {}", kind,
                                   brief(raw)));
    }
  }

  void take(const char* key, bool& out) {
    const StateJson* v = find(key);
    if (v == nullptr) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      fault(key, "not a boolean", *v);
    }
  }

  void take(const char* key, StateInt& out) {
    const StateJson* v = find(key);
    if (v == nullptr) return;
    constexpr auto max = std::numeric_limits<StateInt>::max();
    switch (v->type()) {
      case value_t::number_integer:
        out = v->get<StateInt>();
        return;
      case value_t::number_unsigned:
        if (v->get<unsigned long long>() <= static_cast<unsigned long long>(max)) {
          out = static_cast<StateInt>(v->get<unsigned long long>());
          return;
        }
        fault(key, "integer out of range", *v);
        return;
      case value_t::number_float: {
        const double d = v->get<double>();
        // 2^63 is exact as a double; the range is [-2^63, 2^63).
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
          out = static_cast<StateInt>(d);
          return;
        }
        fault(key, "not an integer", *v);
        return;
      }
      default:
        fault(key, "not an integer", *v);
    }
  }

  void take(const char* key, double& out) {
    const StateJson* v = find(key);
    if (v == nullptr) return;
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      fault(key, "not a number", *v);
    }
  }

  void take(const char* key, std::string& out) {
    const StateJson* v = find(key);
    if (v == nullptr) return;
    if (v->is_string()) {
      out = v->get_ref<const std::string&>();
    } else {
      fault(key, "not a text", *v);
    }
  }

  // Any JSON value but null.
  void take_any(const char* key, StateJson& out) {
    if (const StateJson* v = find(key)) out = *v;
  }

  void take_mapping(const char* key, StateJson& out) {
    const StateJson* v = find(key);
    if (v == nullptr) return;
    if (v->is_object()) {
      out = *v;
    } else {
      fault(key, "not a mapping", *v);
    }
  }

  void finish() const {
    if (faults_.empty()) return;
    std::string text = fmt::format("Invalid {}: ", kind_);
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      if (i > 0) text += "; ";
      text += faults_[i];
    }
    throw ValueError(text);
  }

 private:
  // The key's value, or nullptr (and a fault) when it is missing or null.
  const StateJson* find(const char* key) {
    auto it = raw_.find(key);
    if (it == raw_.end()) {
      faults_.push_back(fmt::format("{}: missing", key));
      return nullptr;
    }
    if (it->is_null()) {
      faults_.push_back(fmt::format("{}: null", key));
      return nullptr;
    }
    return &*it;
  }

  void fault(const char* key, std::string_view what, const StateJson& value) {
    faults_.push_back(fmt::format("{}: {}: {}", key, what, brief(value)));
  }

  const StateJson& raw_;
  std::string_view kind_;
  std::vector<std::string> faults_;
};

template <typename SV>
SV build(const StateJson& raw) {
  FieldReader reader(raw, SV::kind_name);
  SV sv;
  if constexpr (std::is_same_v<SV, StateVal>) {
    reader.take_any("value", sv.value);
  } else if constexpr (std::is_same_v<SV, DictStateVal>) {
    reader.take_mapping("value", sv.value);
  } else {
    reader.take("value", sv.value);
  }
  reader.take("filter", sv.filter);
  reader.take("stateTypeId", sv.stateTypeId);
  if constexpr (requires { sv.maxValue; }) reader.take("maxValue", sv.maxValue);
  if constexpr (requires { sv.minValue; }) reader.take("minValue", sv.minValue);
  reader.finish();
  return sv;
}

std::string repr_value(const StateJson& value) { return pyfmt::py_repr(value); }
std::string repr_value(bool value) { return pyfmt::py_repr(value); }
std::string repr_value(StateInt value) { return pyfmt::py_repr(value); }
std::string repr_value(double value) { return pyfmt::py_repr(value); }
std::string repr_value(const std::string& value) { return pyfmt::py_repr(value); }

// Fields in declaration order, as Python shows a record.
template <typename SV>
std::string repr_of(const SV& sv) {
  std::string text = fmt::format("{}(value={}, filter={}, stateTypeId={}", SV::kind_name,
                                 repr_value(sv.value), pyfmt::py_repr(sv.filter),
                                 pyfmt::py_repr(sv.stateTypeId));
  if constexpr (requires { sv.maxValue; }) text += ", maxValue=" + repr_value(sv.maxValue);
  if constexpr (requires { sv.minValue; }) text += ", minValue=" + repr_value(sv.minValue);
  text += ')';
  return text;
}

}  // namespace

StateVal StateVal::from_json(const StateJson& raw) { return build<StateVal>(raw); }
BoolStateVal BoolStateVal::from_json(const StateJson& raw) { return build<BoolStateVal>(raw); }
IntStateVal IntStateVal::from_json(const StateJson& raw) { return build<IntStateVal>(raw); }
IntMinStateVal IntMinStateVal::from_json(const StateJson& raw) {
  return build<IntMinStateVal>(raw);
}
IntRangeStateVal IntRangeStateVal::from_json(const StateJson& raw) {
  return build<IntRangeStateVal>(raw);
}
FloatStateVal FloatStateVal::from_json(const StateJson& raw) { return build<FloatStateVal>(raw); }
FloatRangeStateVal FloatRangeStateVal::from_json(const StateJson& raw) {
  return build<FloatRangeStateVal>(raw);
}
StrStateVal StrStateVal::from_json(const StateJson& raw) { return build<StrStateVal>(raw); }
DictStateVal DictStateVal::from_json(const StateJson& raw) { return build<DictStateVal>(raw); }

std::string StateVal::repr() const { return repr_of(*this); }
std::string BoolStateVal::repr() const { return repr_of(*this); }
std::string IntStateVal::repr() const { return repr_of(*this); }
std::string IntMinStateVal::repr() const { return repr_of(*this); }
std::string IntRangeStateVal::repr() const { return repr_of(*this); }
std::string FloatStateVal::repr() const { return repr_of(*this); }
std::string FloatRangeStateVal::repr() const { return repr_of(*this); }
std::string StrStateVal::repr() const { return repr_of(*this); }
std::string DictStateVal::repr() const { return repr_of(*this); }

bool same_value(const StateVal& a, const StateVal& b) { return json_deep_equal(a.value, b.value); }
bool same_value(const DictStateVal& a, const DictStateVal& b) {
  return json_deep_equal(a.value, b.value);
}

}  // namespace solvane
