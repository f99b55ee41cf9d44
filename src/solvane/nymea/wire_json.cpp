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

  explicit WireBuilder(std::string* error) : error_(error) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return add(Json(value)); }
  bool string(string_t& value) { return add(Json(std::move(value))); }
  bool binary(binary_t& /*value*/) { return false; }  // never in JSON text

  bool start_object(std::size_t /*size*/) { return open(true); }
  bool key(string_t& key) {
    frames_[depth_ - 1].key = std::move(key);
    return true;
  }
  bool end_object() {
    auto& frame = frames_[--depth_];
    auto object = object_of(std::move(frame.members));
    frame.members.clear();
    return add(std::move(object));
  }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_array() {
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
  struct Frame {
    bool object = false;
    std::string key;  // of the member being read
    Members members;
    Json::array_t items;
  };

  bool open(bool object) {
    if (depth_ == kMaxJsonDepth) {
      if (error_) *error_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    if (frames_.size() == depth_) frames_.emplace_back();
    auto& frame = frames_[depth_++];
    frame.object = object;
    if (object) {
      frame.members.clear();
    } else {
      frame.items = Json::array_t();
    }
    return true;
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
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  Json root_;
};

std::optional<Json> slow_parse(std::string_view text, std::string* error) {
  WireBuilder builder(error);
  if (!Json::sax_parse(text, &builder)) return std::nullopt;
  return builder.take();
}

// ---- the fast path: simdjson for the common, small replies

// Texts up to this size take the fast path; larger ones go to the builder
// above, so that the fast reader's working memory stays small.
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

// The root of `text` parsed into `document`, or into the parser's own when
// none is given; none when the text is not for the fast reader or it refuses
// it. nlohmann's reading is the reference: whatever simdjson refuses
// (integers beyond 64 bits, a byte order mark, text that is not UTF-8,
// anything malformed) goes to the builder, which gives nlohmann's value or
// error text. The parser is working memory kept per thread: a reply's parse
// lives in its own document.
std::optional<simdjson::dom::element> fast_parse(std::string_view text, simdjson::dom::document* document) {
  if (text.size() > kFastPathBytes || may_hold_minus_zero(text)) return std::nullopt;
  struct Reader {
    simdjson::dom::parser parser;
    std::vector<char> padded;  // simdjson reads a little past the text
    bool ready = false;
  };
  thread_local Reader reader;
  if (!reader.ready) {
    // Deeper texts are refused here and by the builder: never read past the limit.
    if (reader.parser.allocate(kFastPathBytes, kMaxJsonDepth) != simdjson::SUCCESS) return std::nullopt;
    reader.padded.resize(kFastPathBytes + simdjson::SIMDJSON_PADDING);
    reader.ready = true;
  }
  std::memcpy(reader.padded.data(), text.data(), text.size());
  simdjson::dom::element root;
  const auto parsed = document ? reader.parser.parse_into_document(*document, reader.padded.data(), text.size(), false)
                               : reader.parser.parse(reader.padded.data(), text.size(), false);
  if (parsed.get(root) != simdjson::SUCCESS) return std::nullopt;
  return root;
}

Json from_fast(simdjson::dom::element element);

// The object as JSON. Small objects, nearly all, go straight into the object,
// as object_of would place their members.
Json object_from_fast(simdjson::dom::object object) {
  if (object.size() > kScannedMembers) {
    Members members;
    members.reserve(object.size());
    for (const auto field : object) members.emplace_back(std::string(field.key), from_fast(field.value));
    return object_of(std::move(members));
  }
  Json result = Json::object();
  auto& map = result.get_ref<Json::object_t&>();
  map.reserve(object.size());
  for (const auto field : object) {
    const auto same = std::find_if(map.begin(), map.end(), [&](const auto& member) { return member.first == field.key; });
    if (same != map.end()) {
      same->second = from_fast(field.value);
    } else {
      map.emplace_back(std::string(field.key), from_fast(field.value));
    }
  }
  return result;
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
    case Type::OBJECT: return object_from_fast(element.get_object().value_unsafe());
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

  std::optional<simdjson::dom::element> find(std::string_view key) const {
    if (!gathered_) gather();
    if (count_ > kGathered) return last_member(element_, key);
    std::optional<simdjson::dom::element> found;
    for (std::size_t i = 0; i < count_; ++i) {
      if (members_[i].first == key) found = members_[i].second;  // a repeated key: its last value
    }
    return found;
  }

 private:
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

// The record of a message without "params".
const JsonRecord& no_record() {
  static const Json null;
  static const JsonRecord record(null);
  return record;
}

// The records of one list, kept by the reply they point into.
template <typename Record>
struct Listed {
  std::string key;
  std::vector<Record> records;
  std::vector<const RawRecord*> entries;
};

template <typename Record, typename Items>
std::span<const RawRecord* const> list_in(std::vector<std::unique_ptr<Listed<Record>>>& lists, std::string_view key,
                                          const Items& items) {
  for (const auto& listed : lists) {
    if (listed->key == key) return listed->entries;
  }
  auto listed = std::make_unique<Listed<Record>>();
  listed->key = std::string(key);
  listed->records.reserve(items.size());
  for (const auto& item : items) listed->records.emplace_back(item);
  listed->entries.reserve(listed->records.size());
  for (const auto& record : listed->records) listed->entries.push_back(&record);
  lists.push_back(std::move(listed));
  return lists.back()->entries;
}

}  // namespace

// ---- Reply: read by simdjson, or by nlohmann

struct Reply::Impl {
  virtual ~Impl() = default;
  virtual const RawRecord& message() const = 0;
  virtual const RawRecord& params() const = 0;
  virtual std::span<const RawRecord* const> records(std::string_view key) const = 0;
};

namespace {

class FastReply final : public Reply::Impl {
 public:
  // The document must hold its parse already, and it does not move with the reply.
  explicit FastReply(simdjson::dom::document&& document) : document_(std::move(document)), message_(document_.root()) {
    if (const auto params = message_.find("params")) params_.emplace(*params);
  }
  const RawRecord& message() const override { return message_; }
  const RawRecord& params() const override {
    if (params_) return *params_;
    return no_record();
  }
  std::span<const RawRecord* const> records(std::string_view key) const override {
    const auto list = params_ ? params_->find(key) : std::nullopt;
    if (!list || !list->is_array()) return {};
    return list_in(lists_, key, list->get_array().value_unsafe());
  }

 private:
  simdjson::dom::document document_;
  FastRecord message_;
  std::optional<FastRecord> params_;
  mutable std::vector<std::unique_ptr<Listed<FastRecord>>> lists_;
};

class JsonReply final : public Reply::Impl {
 public:
  explicit JsonReply(Json&& value) : value_(std::move(value)), message_(value_) {
    const auto params = value_.find("params");
    if (params != value_.end()) params_.emplace(*params);
  }
  const RawRecord& message() const override { return message_; }
  const RawRecord& params() const override {
    if (params_) return *params_;
    return no_record();
  }
  std::span<const RawRecord* const> records(std::string_view key) const override {
    const auto params = value_.find("params");
    if (params == value_.end()) return {};
    const auto list = params->find(key);
    if (list == params->end() || !list->is_array()) return {};
    return list_in(lists_, key, *list);
  }

 private:
  Json value_;
  JsonRecord message_;
  std::optional<JsonRecord> params_;
  mutable std::vector<std::unique_ptr<Listed<JsonRecord>>> lists_;
};

}  // namespace

std::optional<Reply> Reply::parse(std::string_view text, std::string* error) {
  {
    simdjson::dom::document document;
    if (fast_parse(text, &document)) return Reply(std::make_unique<FastReply>(std::move(document)));
  }
  auto value = slow_parse(text, error);
  if (!value) return std::nullopt;
  return Reply(std::make_unique<JsonReply>(std::move(*value)));
}

Reply::Reply(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

const RawRecord& Reply::message() const { return impl_->message(); }
const RawRecord& Reply::params() const { return impl_->params(); }
std::span<const RawRecord* const> Reply::records(std::string_view key) const { return impl_->records(key); }

// ---- plain values

std::optional<Json> parse(std::string_view text, std::string* error) {
  if (const auto root = fast_parse(text, nullptr)) return from_fast(*root);
  return slow_parse(text, error);
}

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
