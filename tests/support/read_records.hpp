#pragma once
// What the reads of nymea hand, as JSON lists: for tests that look at a read
// as a whole.
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "solvane/nymea/nymea_client.hpp"

namespace solvane::testing {

inline nlohmann::ordered_json as_json(std::span<const RawRecord* const> records) {
  auto list = nlohmann::ordered_json::array();
  for (const RawRecord* record : records) list.push_back(record->json({}));
  return list;
}

inline nlohmann::ordered_json things_of(NymeaClient& client) {
  nlohmann::ordered_json list;
  client.read_things([&](std::span<const RawRecord* const> records) { list = as_json(records); });
  return list;
}

inline nlohmann::ordered_json state_vals_of(NymeaClient& client, const std::string& thing_id) {
  nlohmann::ordered_json list;
  client.read_state_vals(thing_id, [&](std::span<const RawRecord* const> records) { list = as_json(records); });
  return list;
}

}  // namespace solvane::testing
