/*
 * Builds the simulated house from JSON, looks up and reads its contents, and turns them back into
 * JSON in the form nymea reports. House::load drives the build: it adds the classes, then the
 * things that refer to them, then checks car links and events against the finished list of things,
 * and lastly fills the energy records. State values from class defaults, things and events pass
 * the same check_value, against a thing's own bounds where it has them, and stored defaults and
 * initial states then go through normalized. Faults found on the way are thrown as RpcError with a
 * text that says where in the file they lie. Lookups go through id_key, so braces and letter case
 * in an id do not matter, while names must match exactly.
 */
#include "house.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <vector>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "solvane/nymea/wire_json.hpp"

namespace house_sim {

namespace {

using solvane::wire::bounded_dump;

// A type needs more than its entry here: default_for must give it a value and check_value must
// accept that value. With an entry here alone, a state without a "defaultValue" would get null and
// be refused.
const std::set<std::string> kStateTypes = {"Double", "Int", "Uint", "Bool", "String", "Variant",
                                           "Object"};

// Refuses surplus keys only. A missing key passes, so callers test for the ones they need, mostly
// through text_member.
void only_keys(const Json& object, std::span<const char* const> allowed, const std::string& where) {
  if (!object.is_object()) throw RpcError(fmt::format("{} must be a JSON object", where));
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; })) {
      throw RpcError(fmt::format("{}: unknown key \"{}\"", where, key));
    }
  }
}

// A braced list does not convert to a std::span, so this overload lets callers write the keys in
// place. The list outlives the call, which keeps the span valid while it is read.
void only_keys(const Json& object, std::initializer_list<const char*> allowed, const std::string& where) {
  only_keys(object, std::span<const char* const>(allowed.begin(), allowed.size()), where);
}

// Each model kind with the keys its model takes: a misspelt parameter would
// otherwise fall back to its default without a word.
const std::map<std::string, std::vector<const char*>, std::less<>>& model_kinds() {
  // "kind" stands in each list because add_thing hands the whole model object to only_keys, its
  // kind included. A parameter added to a model has to be added here too, or house files that use
  // it are refused.
  static const std::map<std::string, std::vector<const char*>, std::less<>> kinds = {
      {"gridMeter", {"kind"}},
      {"pv", {"kind", "peakPower"}},
      {"battery", {"kind", "maxChargePower", "maxDischargePower"}},
      {"heatPump", {"kind", "sgReadyPower", "maxPower"}},
      {"heatingRod", {"kind", "ownPower"}},
      {"switch", {"kind", "power"}},
      {"consumer", {"kind", "power"}},
      {"charger", {"kind", "car"}},
      {"car", {"kind"}},
      {"dynamicPricing", {"kind"}},
      {"epex", {"kind"}},
  };
  return kinds;
}

// `required` only decides about an absent key, which gives an empty text when optional. A key that
// is present must hold a non-empty text either way, so an empty result can only mean that the key
// was absent.
std::string text_member(const Json& object, const char* key, const std::string& where,
                        bool required = true) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) throw RpcError(fmt::format("{}: \"{}\" is missing", where, key));
    return {};
  }
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw RpcError(fmt::format("{}: \"{}\" must be a non-empty text", where, key));
  }
  return it->get<std::string>();
}

// State type ids may be left out of a house file: they are derived from the
// class id and the state name, so that they stay the same on every start.
std::string derived_state_type_id(const std::string& class_id, const std::string& name) {
  // The class id goes through id_key first, so writing it with other braces or letter case gives
  // the same state id. The state name goes in as it is: renaming a state changes its derived id.
  static const boost::uuids::name_generator_sha1 generator(boost::uuids::ns::url());
  return fmt::format("{{{}}}", boost::uuids::to_string(generator(id_key(class_id) + "/" + name)));
}

// The result is still checked against the state's limits in add_class. An Int with a "minValue" of
// 6 and no "defaultValue" gets 0 here and is refused, so such a state must name its own default.
// Variant falls through to null, which check_value accepts.
Json default_for(const std::string& type) {
  if (type == "Double") return 0.0;
  if (type == "Int" || type == "Uint") return 0;
  if (type == "Bool") return false;
  if (type == "String") return "";
  if (type == "Object") return Json::object();
  return nullptr;
}

bool is_whole(const Json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  // 3.0 is whole, 3.5 is not. The limit lies just under 2^53 (about 9.007e15), up to which a
  // double holds each whole number exactly, so the cast to long long in normalized neither
  // overflows nor changes the value.
  return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15;
}

}  // namespace

// Makes "{AB-1}" and "ab-1" both "ab-1". Braces come off only as a pair, and a text without them
// is just lowercased. Compare ids through this on both sides, never one raw id with one key.
std::string id_key(const std::string& id) {
  std::string_view v = id;
  if (v.size() >= 2 && v.front() == '{' && v.back() == '}') v = v.substr(1, v.size() - 2);
  std::string out(v);
  // tolower takes an int that must fit an unsigned char, so the lambda's parameter type keeps
  // bytes above 127 from arriving as negative numbers.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// load, check_events and check_record_shape refuse a key that is not in this table, so a new
// record has to be entered here before a house file can use it.
const std::map<std::string, RecordShape>& record_shapes() {
  static const std::map<std::string, RecordShape> shapes = {
      {"availableUseCases", RecordShape::List},
      {"rootMeterThingId", RecordShape::OptionalText},
      {"housholdPhaseLimit", RecordShape::OptionalInt},
      {"gridSupportThingId", RecordShape::OptionalText},
      {"dataSourcePlugins", RecordShape::Object},
      {"devConfigPvSurplus", RecordShape::Object},
      {"emsConfigurations", RecordShape::List},
      {"chargingSessionConfigurations", RecordShape::OptionalList},
      {"heatingConfigurations", RecordShape::List},
      {"switchConfigurations", RecordShape::List},
      {"heatingRodConfigurations", RecordShape::List},
      {"chargingConfigurations", RecordShape::List},
      {"chargingOptimizationConfigurations", RecordShape::List},
      {"pvConfigurations", RecordShape::List},
      {"batteryConfigurations", RecordShape::List},
      {"dynamicElectricPricingConfigurations", RecordShape::List},
      {"solvaneState", RecordShape::Object},
  };
  return shapes;
}

// Works on its own copy and returns it. A list has each of its entries scaled, an object is scaled
// itself, and anything else comes back unchanged. Only keys directly in an entry are looked at,
// not those in nested objects.
Json scale_record_durations(Json record, double factor) {
  // Not the PV-surplus filter's time constant: it smooths over the daemon's
  // cycles, which stay half a second at any speed.
  static const std::set<std::string, std::less<>> durations = {"postSwitchTimeout", "durationMinAfterTurnOn",
                                                               "durationMaxTotal", "durationMinDwell",
                                                               "switchDelayPhase"};
  const auto scale = [&](Json& entry) {
    if (!entry.is_object()) return;
    for (auto& [key, value] : entry.items()) {
      // Zero and negative values stay as they are, so a duration of 0 is not raised to 1 by the
      // minimum below.
      if (!durations.count(key) || !value.is_number() || !(value.get<double>() > 0)) continue;
      const double scaled = std::round(value.get<double>() / factor);
      // A factor that leaves no whole number keeps the value as it was.
      if (!(scaled <= 9.0e15)) continue;
      // With a factor of 60, 300 becomes 5, while 20 rounds to 0 and is raised to 1, so a positive
      // duration never turns into 0.
      value = std::max(1LL, static_cast<long long>(scaled));
    }
  };
  if (record.is_array()) {
    for (auto& entry : record) scale(entry);
  } else {
    scale(record);
  }
  return record;
}

void check_record_shape(const std::string& key, const Json& value) {
  auto it = record_shapes().find(key);
  if (it == record_shapes().end()) throw RpcError("Unknown energy record \"" + key + "\"");
  // Null passes for each shape, not just the optional ones, because it stands for an absent
  // record. load erases the record in that case. The optional shapes are therefore checked here
  // just like the plain ones.
  if (value.is_null()) return;
  bool ok = false;
  switch (it->second) {
    case RecordShape::List:
    case RecordShape::OptionalList: ok = value.is_array(); break;
    case RecordShape::Object: ok = value.is_object(); break;
    case RecordShape::OptionalText: ok = value.is_string(); break;
    case RecordShape::OptionalInt: ok = value.is_number_integer(); break;
  }
  if (!ok) throw RpcError("Energy record \"" + key + "\" has the wrong type");
}

// Limits, unit and possible values are left out when unset rather than sent as null or empty, so a
// reader can tell an unbounded state by the missing key.
Json StateType::to_json() const {
  Json j = {{"id", id},           {"name", name},   {"displayName", display_name},
            {"type", type},       {"index", index}, {"defaultValue", default_value}};
  if (!unit.empty()) j["unit"] = unit;
  if (!min_value.is_null()) j["minValue"] = min_value;
  if (!max_value.is_null()) j["maxValue"] = max_value;
  if (possible_values.is_array()) j["possibleValues"] = possible_values;
  return j;
}

Json ThingClass::to_json() const {
  Json states = Json::array();
  Json actions = Json::array();
  for (const auto& st : state_types) {
    states.push_back(st.to_json());
    if (!st.writable) continue;
    // A writable state S has an action type S with one param type S.
    Json param = {{"id", st.id}, {"name", st.name}, {"displayName", st.display_name},
                  {"type", st.type}, {"index", 0}, {"defaultValue", st.default_value}};
    // These are the class's limits. A thing's own override does not show here but in
    // state_value_json. The list of choices is called "possibleValues" on the state and
    // "allowedValues" on the param.
    if (!st.min_value.is_null()) param["minValue"] = st.min_value;
    if (!st.max_value.is_null()) param["maxValue"] = st.max_value;
    if (st.possible_values.is_array()) param["allowedValues"] = st.possible_values;
    actions.push_back({{"id", st.id},
                       {"name", st.name},
                       {"displayName", "Set " + st.display_name},
                       {"index", st.index},
                       {"paramTypes", Json::array({param})}});
  }
  Json ifaces = Json::array();
  for (const auto& i : interfaces) ifaces.push_back(i);
  return {{"id", id},
          {"name", name},
          {"displayName", display_name},
          {"vendorId", "{2062d64d-3232-433c-88bc-0d33c0ba2ba6}"},
          {"interfaces", ifaces},
          {"stateTypes", states},
          {"actionTypes", actions},
          {"eventTypes", Json::array()},
          {"paramTypes", Json::array()},
          {"settingsTypes", Json::array()}};
}

const StateType* ThingClass::by_name(const std::string& n) const {
  for (const auto& st : state_types)
    if (st.name == n) return &st;
  return nullptr;
}

// An action type carries the id of its state, so this also finds the state behind an action type
// id.
const StateType* ThingClass::by_id(const std::string& i) const {
  std::string key = id_key(i);
  for (const auto& st : state_types)
    if (id_key(st.id) == key) return &st;
  return nullptr;
}

ThingClass* House::find_class(const std::string& id) {
  // The const overload does the search. Casting const away is sound because this House is not
  // const here. The pointer goes into `classes`, so adding a class can invalidate it.
  return const_cast<ThingClass*>(std::as_const(*this).find_class(id));
}

const ThingClass* House::find_class(const std::string& id) const {
  std::string key = id_key(id);
  // All ids are tried before any name, so a text that is one class's id and another's name finds
  // the class with that id.
  for (const auto& c : classes)
    if (id_key(c.id) == key) return &c;
  for (const auto& c : classes)
    if (c.name == id) return &c;
  return nullptr;
}

Thing* House::find_thing(const std::string& thing) {
  return const_cast<Thing*>(std::as_const(*this).find_thing(thing));
}

// Ids win over names, as in find_class. The pointer goes into `things` and may dangle once another
// thing is added.
const Thing* House::find_thing(const std::string& thing) const {
  std::string key = id_key(thing);
  for (const auto& t : things)
    if (id_key(t.id) == key) return &t;
  for (const auto& t : things)
    if (t.name == thing) return &t;
  return nullptr;
}

Thing& House::thing_or_throw(const std::string& thing) {
  Thing* t = find_thing(thing);
  if (!t) throw RpcError(fmt::format("No thing \"{}\"", thing));
  return *t;
}

const ThingClass& House::class_of(const Thing& thing) const {
  const ThingClass* c = find_class(thing.class_id);
  if (!c) throw RpcError(fmt::format("Thing \"{}\" has no thing class", thing.name));
  return *c;
}

// Builds the class in a local and appends it as the last step, so a class that is refused leaves
// `classes` as it was.
void House::add_class(const Json& cls) {
  std::string where = "thing class";
  only_keys(cls, {"id", "name", "displayName", "interfaces", "stateTypes", "description"}, where);
  ThingClass c;
  c.id = text_member(cls, "id", where);
  c.name = text_member(cls, "name", where);
  where = fmt::format("thing class \"{}\"", c.name);
  if (find_class(c.id)) throw RpcError(where + ": duplicate id " + c.id);
  c.display_name = cls.value("displayName", c.name);
  if (cls.contains("interfaces")) {
    if (!cls["interfaces"].is_array()) throw RpcError(where + ": \"interfaces\" must be a list");
    for (const auto& i : cls["interfaces"]) {
      if (!i.is_string()) throw RpcError(where + ": interfaces must be texts");
      c.interfaces.push_back(i.get<std::string>());
    }
  }
  if (!cls.contains("stateTypes") || !cls["stateTypes"].is_array()) {
    throw RpcError(where + ": \"stateTypes\" must be a list");
  }
  for (const auto& s : cls["stateTypes"]) {
    only_keys(s,
              {"id", "name", "displayName", "type", "defaultValue", "unit", "minValue", "maxValue",
               "possibleValues", "writable"},
              where + " state type");
    StateType st;
    st.name = text_member(s, "name", where + " state type");
    std::string sw = fmt::format("{} state \"{}\"", where, st.name);
    if (c.by_name(st.name)) throw RpcError(sw + ": duplicate name");
    // Needs c.id, which is why the class id is read before the states. A derived id is checked for
    // duplicates just like a given one.
    st.id = s.contains("id") ? text_member(s, "id", sw) : derived_state_type_id(c.id, st.name);
    if (c.by_id(st.id)) throw RpcError(sw + ": duplicate id " + st.id);
    st.display_name = s.value("displayName", st.name);
    st.type = text_member(s, "type", sw);
    if (!kStateTypes.count(st.type)) throw RpcError(sw + ": unknown type \"" + st.type + "\"");
    st.unit = s.contains("unit") ? text_member(s, "unit", sw) : "";
    for (const char* bound : {"minValue", "maxValue"}) {
      if (s.contains(bound) && !s[bound].is_number()) {
        throw RpcError(fmt::format("{}: \"{}\" must be a number", sw, bound));
      }
    }
    st.min_value = s.value("minValue", Json());
    st.max_value = s.value("maxValue", Json());
    if (s.contains("possibleValues") && !s["possibleValues"].is_array()) {
      throw RpcError(sw + ": \"possibleValues\" must be a list");
    }
    st.possible_values = s.value("possibleValues", Json());
    if (s.contains("writable") && !s["writable"].is_boolean()) {
      throw RpcError(sw + ": \"writable\" must be true or false");
    }
    st.writable = s.value("writable", false);
    // The position in the list, taken before the push: the first state gets 0, the second 1.
    st.index = static_cast<int>(c.state_types.size());
    st.default_value = s.contains("defaultValue") ? s["defaultValue"] : default_for(st.type);
    // Covers defaults from default_for as well as given ones, and needs type, limits and possible
    // values to be set by now.
    if (auto why = check_value(st, st.default_value, st.min_value, st.max_value); !why.empty()) {
      throw RpcError(sw + ": default value " + why);
    }
    st.default_value = normalized(st, st.default_value);
    c.state_types.push_back(std::move(st));
  }
  classes.push_back(std::move(c));
}

// Like add_class, appends only at the end, so a refused thing leaves `things` untouched. Its class
// must already be loaded.
void House::add_thing(const Json& js) {
  std::string where = "thing";
  only_keys(js, {"id", "thingClassId", "name", "params", "states", "bounds", "model", "description"},
            where);
  Thing t;
  t.id = text_member(js, "id", where);
  t.name = text_member(js, "name", where);
  where = fmt::format("thing \"{}\"", t.name);
  // Each lookup tries both ids and names, so a new thing's id may not equal an earlier thing's
  // name either, nor its name an earlier id. That keeps the lookup of a thing by one text
  // unambiguous.
  if (find_thing(t.id)) throw RpcError(where + ": duplicate id " + t.id);
  if (find_thing(t.name)) throw RpcError(where + ": duplicate name");
  const ThingClass* cls = find_class(text_member(js, "thingClassId", where));
  if (!cls) throw RpcError(where + ": unknown thing class " + bounded_dump(js["thingClassId"]));
  // The file may give the class by name, so the id is taken from the class found and not from the
  // text.
  t.class_id = cls->id;
  if (js.contains("params")) {
    if (!js["params"].is_array()) throw RpcError(where + ": \"params\" must be a list");
    t.params = js["params"];
  }
  // Gives each state of the class an entry. model_write relies on this, as it only changes entries
  // that exist and never creates one.
  for (const auto& st : cls->state_types) t.values[st.name] = st.default_value;
  // Must come before the states, whose check reads t.bounds. With a class maximum of 16 and bounds
  // of [6, 32], an initial value of 32 passes only because the override is already in place.
  if (js.contains("bounds")) {
    if (!js["bounds"].is_object()) throw RpcError(where + ": \"bounds\" must be an object");
    for (const auto& [name, b] : js["bounds"].items()) {
      const StateType* st = cls->by_name(name);
      if (!st) throw RpcError(where + ": bounds for unknown state \"" + name + "\"");
      if (!b.is_array() || b.size() != 2 || !b[0].is_number() || !b[1].is_number()) {
        throw RpcError(where + ": bounds of \"" + name + "\" must be [min, max]");
      }
      t.bounds[name] = {b[0], b[1]};
    }
  }
  if (js.contains("states")) {
    if (!js["states"].is_object()) throw RpcError(where + ": \"states\" must be an object");
    for (const auto& [name, value] : js["states"].items()) {
      const StateType* st = cls->by_name(name);
      if (!st) throw RpcError(where + ": unknown state \"" + name + "\"");
      auto [lo, hi] = bounds(t, *st);
      if (auto why = check_value(*st, value, lo, hi); !why.empty()) {
        throw RpcError(fmt::format("{} state \"{}\": {}", where, name, why));
      }
      t.values[name] = normalized(*st, value);
    }
  }
  if (js.contains("model")) {
    const Json& m = js["model"];
    if (!m.is_object() || !m.contains("kind") || !m["kind"].is_string()) {
      throw RpcError(where + ": \"model\" must be an object with a \"kind\"");
    }
    const auto kind = model_kinds().find(m["kind"].get<std::string>());
    if (kind == model_kinds().end()) throw RpcError(where + ": unknown model kind " + bounded_dump(m["kind"]));
    const std::string model_where = where + " model";
    only_keys(m, kind->second, model_where);
    for (const auto& [key, value] : m.items()) {
      // Sorts the parameters by type: "car" is a text, "sgReadyPower" an object of numbers, and
      // the rest are numbers. "kind" was checked above. Whether the car exists is left to load,
      // once all things are known.
      bool ok = key == "kind" || (key == "car" ? value.is_string()
                                  : key == "sgReadyPower"
                                      ? value.is_object() && std::all_of(value.begin(), value.end(),
                                                                         [](const Json& v) { return v.is_number(); })
                                      : value.is_number());
      if (!ok) throw RpcError(fmt::format("{}: bad model parameter \"{}\"", where, key));
    }
    if (m.contains("sgReadyPower")) {
      only_keys(m["sgReadyPower"], {"Off", "Low", "Standard", "High"}, model_where + " \"sgReadyPower\"");
    }
    t.model = m;
  }
  things.push_back(std::move(t));
}

// Not all-or-nothing: classes and things added before a fault stay in the House when this throws.
void House::load(const Json& house) {
  only_keys(house, {"name", "uuid", "description", "time", "model", "thingClasses", "things",
                    "energy", "events"},
            "house");
  if (house.contains("name")) name = text_member(house, "name", "house");
  // An absent uuid keeps the built-in one, while null clears it.
  if (house.contains("uuid")) uuid = house["uuid"].is_null() ? "" : text_member(house, "uuid", "house");
  if (house.contains("model")) {
    only_keys(house["model"], {"baseLoad", "pvProfile", "prices"}, "house model");
    for (const auto& [key, profile] : house["model"].items()) {
      if (!profile.is_array() || profile.size() != 24 ||
          !std::all_of(profile.begin(), profile.end(), [](const Json& v) { return v.is_number(); })) {
        throw RpcError("house model \"" + key + "\" must be a list of 24 hourly numbers");
      }
    }
    model = house["model"];
  }
  for (const char* key : {"thingClasses", "things"}) {
    if (house.contains(key) && !house[key].is_array()) {
      throw RpcError(fmt::format("house: \"{}\" must be a list", key));
    }
  }
  // Classes go first because add_thing looks up its class and copies the state defaults from it.
  for (const auto& c : house.value("thingClasses", Json::array())) add_class(c);
  for (const auto& t : house.value("things", Json::array())) add_thing(t);
  // A charger drives its car, which may come after it in the file.
  for (const auto& t : things) {
    if (t.model.is_object() && t.model.contains("car") && find_thing(t.model["car"].get<std::string>()) == nullptr) {
      throw RpcError(fmt::format("thing \"{}\" model: unknown car {}", t.name, bounded_dump(t.model["car"])));
    }
  }

  // Needs the finished things and classes. The events are only checked here, not kept in the
  // House.
  if (house.contains("events")) check_events(house["events"]);

  // Defaults first, so that the file's "energy" below can override them. A record given there
  // replaces the default as a whole; the two are not merged.
  records["availableUseCases"] = Json::array();
  records["dataSourcePlugins"] = Json::object();
  records["devConfigPvSurplus"] = Json::object();
  records["emsConfigurations"] = Json::array({Json{{"pvSurplusPriolist", Json::array()},
                                                  {"defaultPvSurplusPriolist", Json::array()},
                                                  {"limitPriolist", Json::array()},
                                                  {"defaultLimitPriolist", Json::array()}}});
  if (house.contains("energy")) {
    if (!house["energy"].is_object()) throw RpcError("house: \"energy\" must be an object");
    for (const auto& [key, value] : house["energy"].items()) {
      if (!record_shapes().count(key)) throw RpcError("house energy: unknown record \"" + key + "\"");
      try {
        check_record_shape(key, value);
      } catch (const RpcError& e) {
        throw RpcError(std::string("house energy: ") + e.what());
      }
      // Null removes a default as well: "availableUseCases": null leaves no such record, where
      // leaving the key out keeps the empty list.
      if (value.is_null()) {
        records.erase(key);
      } else {
        records[key] = value;
      }
    }
  }
}

void House::check_events(const Json& events) const {
  if (!events.is_array()) throw RpcError("house: \"events\" must be a list");
  for (const auto& event : events) {
    const std::string where = "house event";
    only_keys(event, {"time", "thing", "states", "records"}, where);
    const std::string time = text_member(event, "time", where);
    // The order matters: the size comes before the indexing, and the digits before std::stoi,
    // which would throw on other characters. "09:30" passes, "9:30" fails on its size and "24:00"
    // on the hour.
    if (time.size() != 5 || time[2] != ':' || !std::isdigit(static_cast<unsigned char>(time[0])) ||
        !std::isdigit(static_cast<unsigned char>(time[1])) || !std::isdigit(static_cast<unsigned char>(time[3])) ||
        !std::isdigit(static_cast<unsigned char>(time[4])) || std::stoi(time.substr(0, 2)) > 23 ||
        std::stoi(time.substr(3)) > 59) {
      throw RpcError(where + ": \"time\" must be HH:MM");
    }
    // An event writes either records or the states of one thing. The records form ends with
    // `continue`, as the code below requires a thing.
    if (event.contains("records")) {
      if (!event["records"].is_object() || event.contains("thing") || event.contains("states")) {
        throw RpcError(where + " at " + time + ": \"records\" must be an object, without \"thing\"");
      }
      for (const auto& [key, value] : event["records"].items()) {
        if (!record_shapes().count(key)) throw RpcError(where + " at " + time + ": unknown record \"" + key + "\"");
        check_record_shape(key, value);
      }
      continue;
    }
    const Thing* thing = find_thing(text_member(event, "thing", where));
    if (thing == nullptr) {
      throw RpcError(fmt::format("{} at {}: unknown thing {}", where, time, bounded_dump(event["thing"])));
    }
    if (!event.contains("states") || !event["states"].is_object()) {
      throw RpcError(where + " at " + time + ": \"states\" must be an object");
    }
    for (const auto& [name, value] : event["states"].items()) {
      const StateType* st = class_of(*thing).by_name(name);
      if (st == nullptr) throw RpcError(fmt::format("{} at {}: unknown state \"{}\"", where, time, name));
      // Uses the thing's own bounds, as add_thing does, so an event value outside them is refused
      // on loading rather than when the event is due.
      auto [lo, hi] = bounds(*thing, *st);
      if (auto why = check_value(*st, value, lo, hi); !why.empty()) {
        throw RpcError(fmt::format("{} at {}: state \"{}\": {}", where, time, name, why));
      }
    }
  }
}

Json House::value(const Thing& thing, const std::string& state) const {
  auto it = thing.values.find(state);
  return it == thing.values.end() ? Json() : it->second;
}

// The fallback also covers a state that exists but holds no number, such as null or a boolean.
double House::number(const Thing& thing, const std::string& state, double fallback) const {
  auto it = thing.values.find(state);
  if (it == thing.values.end() || !it->second.is_number()) return fallback;
  return it->second.get<double>();
}

// Only a real boolean true counts. A missing state, null or the number 1 gives false.
bool House::flag(const Thing& thing, const std::string& state) const {
  auto it = thing.values.find(state);
  return it != thing.values.end() && it->second.is_boolean() && it->second.get<bool>();
}

// A missing or held state is skipped silently. The value is stored as given, without check_value
// or normalized, so the caller must supply the right type and range.
void House::model_write(Thing& thing, const std::string& state, const Json& value) {
  auto it = thing.values.find(state);
  if (it == thing.values.end() || thing.held.count(state)) return;
  it->second = value;
}

std::pair<Json, Json> House::bounds(const Thing& thing, const StateType& type) const {
  auto it = thing.bounds.find(type.name);
  // An override replaces minimum and maximum together, so one limit of the class is never mixed
  // with one of the thing.
  if (it != thing.bounds.end()) return it->second;
  return {type.min_value, type.max_value};
}

Json House::reading(const Thing& thing, const std::string& state) const {
  // Only currentPower lags. Without recorded readings the present value is returned.
  if (state != "currentPower" || thing.readings.empty()) return value(thing, state);
  // The newest change at or before the lag's horizon; until the lag has run
  // that long, the value from when it was set.
  const double horizon = model_time - thing.reading_lag;
  // Going backwards finds the newest match first, which relies on the oldest-first order. At
  // model_time 100 with a lag of 10 the horizon is 90: of readings at 0, 85 and 95, the one at 95
  // is skipped and the one at 85 is returned.
  for (auto it = thing.readings.rbegin(); it != thing.readings.rend(); ++it) {
    if (it->first <= horizon) return it->second;
  }
  return thing.readings.front().second;
}

Json House::state_value_json(const Thing& thing, const StateType& type, bool as_read) const {
  Json j = {{"stateTypeId", type.id}, {"value", as_read ? reading(thing, type.name) : value(thing, type.name)},
            {"filter", "StateValueFilterNone"}};
  auto [lo, hi] = bounds(thing, type);
  if (!lo.is_null()) j["minValue"] = lo;
  if (!hi.is_null()) j["maxValue"] = hi;
  return j;
}

Json House::thing_json(const Thing& thing) const {
  const ThingClass& cls = class_of(thing);
  Json states = Json::array();
  // Goes through the class's list rather than the `values` map, which keeps the class's order of
  // states instead of sorting them by name.
  for (const auto& st : cls.state_types) states.push_back(state_value_json(thing, st, true));
  return {{"id", thing.id},
          {"thingClassId", thing.class_id},
          {"name", thing.name},
          {"params", thing.params},
          {"settings", Json::array()},
          {"states", states},
          {"setupStatus", "ThingSetupStatusComplete"},
          {"setupError", "ThingErrorNoError"},
          {"setupDisplayMessage", ""}};
}

// The limits are parameters, not read from `type`, so that callers can pass a thing's override.
// Callers put the returned text behind their own prefix, so it is phrased to follow one.
std::string check_value(const StateType& type, const Json& value, const Json& min_value,
                        const Json& max_value) {
  const std::string& t = type.type;
  bool ok = t == "Variant" || (t == "Double" && value.is_number()) ||
            ((t == "Int" || t == "Uint") && is_whole(value)) || (t == "Bool" && value.is_boolean()) ||
            (t == "String" && value.is_string()) || (t == "Object" && value.is_object());
  if (!ok) return fmt::format("{} is not of type {}", bounded_dump(value), t);
  // Goes by the value and not the type, so a number in a Variant must keep to the limits too. Both
  // limits are inclusive, and a null limit is not tested.
  if (value.is_number()) {
    double v = value.get<double>();
    if (!std::isfinite(v)) return "is not a finite number";
    if (t == "Uint" && v < 0) return fmt::format("{} is negative", bounded_dump(value));
    if (min_value.is_number() && v < min_value.get<double>()) {
      return fmt::format("{} is below the minimum {}", bounded_dump(value), bounded_dump(min_value));
    }
    if (max_value.is_number() && v > max_value.get<double>()) {
      return fmt::format("{} is above the maximum {}", bounded_dump(value), bounded_dump(max_value));
    }
  }
  // JSON numbers compare by value, so 3.0 matches a listed 3.
  if (type.possible_values.is_array() &&
      std::find(type.possible_values.begin(), type.possible_values.end(), value) ==
          type.possible_values.end()) {
    return fmt::format("{} is not one of {}", bounded_dump(value), bounded_dump(type.possible_values));
  }
  return {};
}

// Call it only after check_value has accepted the value: the cast relies on the double being whole
// and within long long. For an Int state 5.0 is stored as 5, while a Double state keeps 5.0.
Json normalized(const StateType& type, const Json& value) {
  if ((type.type == "Int" || type.type == "Uint") && value.is_number_float()) {
    return static_cast<long long>(value.get<double>());
  }
  return value;
}

}  // namespace house_sim
