#include "solvane/nymea/wire_json.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <simdjson.h>

namespace solvane::wire {

namespace {

using Json = nlohmann::ordered_json;

// Up to this many members a repeated key is found by a plain scan; beyond, by a hash index.
constexpr std::size_t kScannedMembers = 16;

// Builds the value from nlohmann's parse events. Objects gather their members
// and become ordered objects once complete (object_of), instead of searching
// the object on every insert. One frame per open array or object; a frame's
// buffers serve the next value at its depth.
class WireBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  WireBuilder(std::string* error, const RecordShape* shape) : error_(error), shape_(shape) {}

  bool null() { return skipping() ? skipped() : add(Json(nullptr)); }
  bool boolean(bool value) { return skipping() ? skipped() : add(Json(value)); }
  bool number_integer(number_integer_t value) { return skipping() ? skipped() : add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return skipping() ? skipped() : add(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) {
    return skipping() ? skipped() : add(Json(value));
  }
  bool string(string_t& value) { return skipping() ? skipped() : add(Json(std::move(value))); }
  bool binary(binary_t& /*value*/) { return false; }  // never in JSON text

  bool start_object(std::size_t /*size*/) { return open(true); }
  bool key(string_t& key) {
    if (skip_depth_ > 0) return true;
    auto& frame = frames_[depth_ - 1];
    if (frame.role == Role::Record &&
        std::find(shape_->keys.begin(), shape_->keys.end(), std::string_view(key)) == shape_->keys.end()) {
      skip_pending_ = true;  // a member the reader does not use: its value is passed over
      return true;
    }
    frame.key = std::move(key);
    return true;
  }
  bool end_object() {
    if (skip_depth_ > 0) return close_skipped();
    return add(close_object());
  }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_array() {
    if (skip_depth_ > 0) return close_skipped();
    Json array(std::move(frames_[--depth_].items));
    return add(std::move(array));
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) {
    if (error_) *error_ = e.what();  // out_of_range too: 1e999
    return false;
  }

  Json take() { return std::move(root_); }

 private:
  // Where a frame stands in a shaped reply: the message, its "params", the
  // shape's list, or one of its records.
  enum class Role { Other, Message, Params, List, Record };

  struct Frame {
    bool object = false;
    Role role = Role::Other;
    std::string key;  // of the member being read
    Members members;
    Json::array_t items;
  };

  bool skipping() const { return skip_pending_ || skip_depth_ > 0 || in_left_out_list(); }
  // An item of a list whose items the shape leaves out.
  bool in_left_out_list() const {
    return depth_ > 0 && frames_[depth_ - 1].role == Role::List && shape_->keys.empty();
  }
  // A scalar inside or as the value passed over.
  bool skipped() {
    if (skip_depth_ == 0) skip_pending_ = false;
    return true;
  }
  bool close_skipped() {
    if (--skip_depth_ == 0) skip_pending_ = false;
    return true;
  }

  Role role_of(bool object) const {
    if (!shape_) return Role::Other;
    if (depth_ == 0) return object ? Role::Message : Role::Other;
    const auto& parent = frames_[depth_ - 1];
    if (parent.role == Role::Message && object && parent.key == "params") return Role::Params;
    if (parent.role == Role::Params && !object && parent.key == shape_->list) return Role::List;
    if (parent.role == Role::List && object) return Role::Record;
    return Role::Other;
  }

  bool open(bool object) {
    if (depth_ + skip_depth_ == kMaxJsonDepth) {
      if (error_) *error_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    const Role role = role_of(object);
    if (frames_.size() == depth_) frames_.emplace_back();
    auto& frame = frames_[depth_++];
    frame.object = object;
    frame.role = role;
    if (object) {
      frame.members.clear();
    } else {
      frame.items = Json::array_t();
    }
    return true;
  }

  Json close_object() {
    auto& frame = frames_[--depth_];
    auto object = object_of(std::move(frame.members));
    frame.members.clear();
    return object;
  }

  bool add(Json&& value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      return true;
    }
    auto& frame = frames_[depth_ - 1];
    if (frame.object) {
      frame.members.emplace_back(std::move(frame.key), std::move(value));
    } else {
      frame.items.push_back(std::move(value));
    }
    return true;
  }

  std::string* error_;
  const RecordShape* shape_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  // Passing over a member's value: pending until it starts, then its depth.
  bool skip_pending_ = false;
  std::size_t skip_depth_ = 0;
  Json root_;
};

// ---- the fast path: simdjson for the common, small replies

// Texts up to this size take the fast path; larger ones go to the builder
// above, so that the fast reader's buffers stay small for the process's life.
constexpr std::size_t kFastPathBytes = 64 * 1024;

// Whether the text may hold the integer -0, which nlohmann reads as a signed
// zero and simdjson as a plain 0. A "-0" inside a string (a UUID's "-0...")
// follows a letter or digit and does not count; a false alarm only costs the
// fast path.
bool may_hold_minus_zero(std::string_view text) {
  for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const char before = at == 0 ? ' ' : text[at - 1];
    const char after = at + 2 < text.size() ? text[at + 2] : ' ';
    const bool starts_number = std::strchr(" \t\r\n[,:", before) != nullptr;
    if (starts_number && after != '.' && after != 'e' && after != 'E') return true;
  }
  return false;
}

Json from_fast(simdjson::dom::element element);

// The object of the members `wanted` keeps, each made by `make`. Small
// objects, nearly all, go straight into the object, as object_of would place
// them.
template <typename Wanted, typename Make>
Json object_from_fast(simdjson::dom::object object, Wanted&& wanted, Make&& make) {
  if (object.size() > kScannedMembers) {
    Members members;
    members.reserve(object.size());
    for (const auto field : object) {
      if (wanted(field.key)) members.emplace_back(std::string(field.key), make(field.key, field.value));
    }
    return object_of(std::move(members));
  }
  Json result = Json::object();
  auto& map = result.get_ref<Json::object_t&>();
  map.reserve(object.size());
  for (const auto field : object) {
    if (!wanted(field.key)) continue;
    const auto same = std::find_if(map.begin(), map.end(), [&](const auto& member) { return member.first == field.key; });
    if (same != map.end()) {
      same->second = make(field.key, field.value);
    } else {
      map.emplace_back(std::string(field.key), make(field.key, field.value));
    }
  }
  return result;
}

// A reply message with only the shape's members in the records of its list.
Json shaped_from_fast(simdjson::dom::element message, const RecordShape& shape) {
  const auto all = [](std::string_view) { return true; };
  const auto record = [&](simdjson::dom::element item) {
    if (!item.is_object()) return from_fast(item);
    return object_from_fast(
        item.get_object().value_unsafe(),
        [&](std::string_view key) { return std::find(shape.keys.begin(), shape.keys.end(), key) != shape.keys.end(); },
        [](std::string_view, simdjson::dom::element value) { return from_fast(value); });
  };
  const auto list = [&](simdjson::dom::element value) {
    if (!value.is_array()) return from_fast(value);
    if (shape.keys.empty()) return Json::array();
    const auto array = value.get_array().value_unsafe();
    Json::array_t items;
    items.reserve(array.size());
    for (const auto item : array) items.push_back(record(item));
    return Json(std::move(items));
  };
  const auto params = [&](simdjson::dom::element value) {
    if (!value.is_object()) return from_fast(value);
    return object_from_fast(value.get_object().value_unsafe(), all, [&](std::string_view key, simdjson::dom::element member) {
      return key == shape.list ? list(member) : from_fast(member);
    });
  };
  if (!message.is_object()) return from_fast(message);
  return object_from_fast(message.get_object().value_unsafe(), all, [&](std::string_view key, simdjson::dom::element member) {
    return key == "params" ? params(member) : from_fast(member);
  });
}

// simdjson's value as nlohmann's parser makes it: a non-negative integer is
// unsigned, a negative one signed. Recursion is bounded by the reader's depth.
Json from_fast(simdjson::dom::element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      const auto array = element.get_array().value_unsafe();
      Json::array_t items;
      items.reserve(array.size());
      for (const auto item : array) items.push_back(from_fast(item));
      return Json(std::move(items));
    }
    case Type::OBJECT: return object_from_fast(element.get_object().value_unsafe(), [](std::string_view) { return true; },
                                               [](std::string_view, simdjson::dom::element value) { return from_fast(value); });
    case Type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
      if (value >= 0) return Json(static_cast<std::uint64_t>(value));
      return Json(value);
    }
    case Type::UINT64: return Json(element.get_uint64().value_unsafe());
    case Type::DOUBLE: return Json(element.get_double().value_unsafe());
    case Type::STRING: return Json(std::string(element.get_string().value_unsafe()));
    case Type::BOOL: return Json(element.get_bool().value_unsafe());
    case Type::NULL_VALUE: break;
  }
  return Json(nullptr);
}

// The root of the text as simdjson reads it; none when it refuses it or the
// text is not for it. nlohmann's reading is the reference: whatever simdjson
// refuses (integers beyond 64 bits, a byte order mark, anything malformed)
// goes to the builder, which gives nlohmann's value or error text.
std::optional<simdjson::dom::element> fast_root(std::string_view text) {
  if (text.size() > kFastPathBytes) return std::nullopt;
  struct Reader {
    simdjson::dom::parser parser;
    std::vector<char> padded;  // simdjson reads a little past the text
    bool ready = false;
    // The text read last, still in the parser's hands: a reply read twice
    // (checked, then its records taken) is parsed once.
    std::optional<simdjson::dom::element> last;
    std::size_t last_size = 0;
  };
  thread_local Reader reader;
  if (!reader.ready) {
    // Deeper texts are refused here and by the builder: never read past the limit.
    if (reader.parser.allocate(kFastPathBytes, kMaxJsonDepth) != simdjson::SUCCESS) return std::nullopt;
    reader.padded.resize(kFastPathBytes + simdjson::SIMDJSON_PADDING);
    reader.ready = true;
  }
  if (reader.last && text.size() == reader.last_size &&
      std::memcmp(reader.padded.data(), text.data(), text.size()) == 0) {
    return reader.last;
  }
  reader.last.reset();
  if (may_hold_minus_zero(text)) return std::nullopt;
  std::memcpy(reader.padded.data(), text.data(), text.size());
  simdjson::dom::element root;
  if (reader.parser.parse(reader.padded.data(), text.size(), false).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  reader.last = root;
  reader.last_size = text.size();
  return root;
}

std::optional<Json> fast_parse(std::string_view text, const RecordShape* shape) {
  const auto root = fast_root(text);
  if (!root) return std::nullopt;
  return shape ? shaped_from_fast(*root, *shape) : from_fast(*root);
}

// An object's member; a repeated key gives its last value, as when parsed.
std::optional<simdjson::dom::element> last_member(simdjson::dom::element object, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  if (!object.is_object()) return found;
  const auto members = object.get_object().value_unsafe();
  for (const auto field : members) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// A record as the fast reader holds it. Its members are gathered on the first
// look, in one walk, when there are few: a record is asked for several.
class FastRecord final : public RawRecord {
 public:
  explicit FastRecord(simdjson::dom::element element) : element_(element) {}

  bool is_object() const override { return element_.is_object(); }

  RawMember member(std::string_view key) const override {
    using Type = simdjson::dom::element_type;
    RawMember m;
    const auto value = find(key);
    if (!value) return m;
    switch (value->type()) {
      case Type::NULL_VALUE:
        m.kind = RawMember::Kind::Null;
        break;
      case Type::BOOL:
        m.kind = RawMember::Kind::Boolean;
        m.boolean = value->get_bool().value_unsafe();
        break;
      case Type::INT64: {
        // As JSON reads it: a non-negative integer is unsigned.
        const std::int64_t number = value->get_int64().value_unsafe();
        if (number >= 0) {
          m.kind = RawMember::Kind::Unsigned;
          m.unsigned_integer = static_cast<std::uint64_t>(number);
        } else {
          m.kind = RawMember::Kind::Integer;
          m.integer = number;
        }
        break;
      }
      case Type::UINT64:
        m.kind = RawMember::Kind::Unsigned;
        m.unsigned_integer = value->get_uint64().value_unsafe();
        break;
      case Type::DOUBLE:
        m.kind = RawMember::Kind::Float;
        m.number = value->get_double().value_unsafe();
        break;
      case Type::STRING:
        m.kind = RawMember::Kind::Text;
        m.text = value->get_string().value_unsafe();
        break;
      case Type::ARRAY:
        m.kind = RawMember::Kind::Array;
        break;
      case Type::OBJECT:
        m.kind = RawMember::Kind::Object;
        break;
    }
    return m;
  }

  Json json(std::string_view key) const override {
    if (key.empty()) return from_fast(element_);
    const auto value = find(key);
    return value ? from_fast(*value) : Json();
  }

 private:
  std::optional<simdjson::dom::element> find(std::string_view key) const {
    if (!gathered_) gather();
    if (count_ > kGathered) return last_member(element_, key);
    std::optional<simdjson::dom::element> found;
    for (std::size_t i = 0; i < count_; ++i) {
      if (members_[i].first == key) found = members_[i].second;  // a repeated key: its last value
    }
    return found;
  }

  void gather() const {
    gathered_ = true;
    if (!element_.is_object()) return;
    const auto object = element_.get_object().value_unsafe();
    for (const auto field : object) {
      if (count_ < kGathered) members_[count_] = {field.key, field.value};
      ++count_;
    }
  }

  static constexpr std::size_t kGathered = 8;
  simdjson::dom::element element_;
  mutable bool gathered_ = false;
  mutable std::size_t count_ = 0;
  mutable std::array<std::pair<std::string_view, simdjson::dom::element>, kGathered> members_;
};

}  // namespace

Json object_of(Members&& members) {
  Json object = Json::object();
  auto& map = object.get_ref<Json::object_t&>();
  map.reserve(members.size());
  if (members.size() <= kScannedMembers) {
    for (auto& [key, value] : members) {
      // clang 14 cannot capture a structured binding; the lambda takes a plain reference.
      const std::string& name = key;
      const auto same = std::find_if(map.begin(), map.end(), [&](const auto& member) { return member.first == name; });
      if (same != map.end()) {
        same->second = std::move(value);
      } else {
        map.emplace_back(std::move(key), std::move(value));
      }
    }
    return object;
  }
  // place[i]: where the member i goes, the index of its key's first arrival.
  std::vector<std::size_t> place(members.size());
  {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) place[i] = first.try_emplace(members[i].first, i).first->second;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (place[i] != i) members[place[i]].second = std::move(members[i].second);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (place[i] == i) map.emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return object;
}

std::optional<Json> parse(std::string_view text, std::string* error) { return parse(text, error, nullptr); }

std::optional<Json> parse(std::string_view text, std::string* error, const RecordShape* shape) {
  if (auto value = fast_parse(text, shape)) return value;
  WireBuilder builder(error, shape);
  if (!Json::sax_parse(text, &builder)) return std::nullopt;
  return builder.take();
}

bool take_fast_records(std::string_view text, std::string_view list, const RecordsTaker& take) {
  const auto root = fast_root(text);
  if (!root) return false;
  const auto params = last_member(*root, "params");
  const auto found = params ? last_member(*params, list) : std::nullopt;
  if (!found || !found->is_array()) return false;
  const auto items = found->get_array().value_unsafe();
  std::vector<FastRecord> records;
  records.reserve(items.size());
  for (const auto item : items) records.emplace_back(item);
  std::vector<const RawRecord*> entries;
  entries.reserve(records.size());
  for (const auto& record : records) entries.push_back(&record);
  take(entries);
  return true;
}

std::string bounded_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back up over continuation bytes to the start of the character that the cut splits.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string bounded_dump(const Json& value, std::size_t max_bytes) {
  return bounded_prefix(value.dump(-1, ' ', false, Json::error_handler_t::replace), max_bytes);
}

std::string dump_message(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace solvane::wire
