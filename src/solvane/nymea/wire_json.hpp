#pragma once
// JSON from the network, for both ends of the nymea protocol. nlohmann parses
// without recursion, but copying, comparing and dumping a value recurse once
// per level: a peer's deeply nested message is refused while it is read,
// before any of that runs. Objects are built in time linear in their members,
// so a reply with very many keys cannot stall the reader. Texts quoted from a
// peer into an error message are bounded, so a 16 MB value never becomes a
// 16 MB error.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/state_vals.hpp"

namespace solvane::wire {

// Far deeper than any nymea message (a thing class is six levels), far below
// what copying a value could do to a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 64;
// How much of a peer's text an error message quotes.
inline constexpr std::size_t kMaxQuoted = 200;

// The value of a JSON text from the network; none when it nests deeper than
// kMaxJsonDepth or is no JSON (a number beyond a double and text that is not
// UTF-8 included), with the reason in `error` when given. The nesting is
// checked as the text is read, and nothing recursive runs on a refused text.
// Small texts are read by simdjson; what it refuses is read again by
// nlohmann's parser, whose value and error text count. A key repeated in an
// object keeps its first place and takes its last value.
std::optional<nlohmann::ordered_json> parse(std::string_view text, std::string* error = nullptr);

// A message parsed once, as parse() reads it, for readers that want only
// parts of it: its members, the members of its "params", and the items of a
// list in "params" as raw records, without building the rest as JSON. The
// Reply owns its parse: what it hands out is valid as long as it lives.
class Reply {
 public:
  // None, with the reason, where parse() refuses the text.
  static std::optional<Reply> parse(std::string_view text, std::string* error = nullptr);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  // The whole message.
  const RawRecord& message() const;
  // Its "params"; a record of no members when there is none.
  const RawRecord& params() const;
  // The items of the list `key` in "params"; none when it holds no list.
  std::span<const RawRecord* const> records(std::string_view key) const;

  struct Impl;

 private:
  explicit Reply(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Members in arrival order.
using Members = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// The object of `members` (moved from), built in linear time: a repeated key
// keeps its first place and takes its last value, as when parsed.
nlohmann::ordered_json object_of(Members&& members);

// The first `max_bytes` of `text` or less, never cutting a UTF-8 character,
// with "..." appended when something was cut.
std::string bounded_prefix(std::string_view text, std::size_t max_bytes = kMaxQuoted);

// A value's compact JSON text (invalid UTF-8 replaced), bounded the same way.
std::string bounded_dump(const nlohmann::ordered_json& value, std::size_t max_bytes = kMaxQuoted);

// Compact JSON text of a message to send; invalid UTF-8 in its strings is
// replaced rather than thrown on.
std::string dump_message(const nlohmann::ordered_json& message);

}  // namespace solvane::wire
