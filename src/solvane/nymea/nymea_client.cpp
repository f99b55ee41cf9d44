#include "solvane/nymea/nymea_client.hpp"

namespace solvane {

// Out of line so that the vtable has one home.
NymeaClient::~NymeaClient() = default;

std::optional<StateTypeIndex> NymeaClient::read_state_types(const std::string& /*thing_class_id*/) {
  return std::nullopt;
}

bool NymeaClient::read_state_vals(const std::string& /*thing_id*/,
                                  const std::function<void(std::span<const RawRecord* const>)>& /*take*/) {
  return false;
}

void NymeaClient::send_ahead(const std::vector<AheadRead>& /*reads*/) {}

}  // namespace solvane
