#pragma once
// Helpers shared by the nymea_plugin_interface*.cpp files: the module's logger
// and checked access to nymea's replies.
#include <string>

#include <nlohmann/json.hpp>

#include "solvane/foundation/logging_helpers.hpp"

namespace solvane::plugin_internal {

logging::Logger& log();

// The member `key` of a reply; LookupError naming the operation and the key
// when the reply is no object or lacks it.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& reply, const char* key, const char* operation);
// The same for a member that must be a list (TypeError otherwise).
const nlohmann::ordered_json& list_member(const nlohmann::ordered_json& reply, const char* key,
                                          const char* operation);
// The thing id under `key` of a configuration entry: LookupError when absent,
// TypeError when not a text.
std::string thing_id_member(const nlohmann::ordered_json& entry, const char* key);

}  // namespace solvane::plugin_internal
