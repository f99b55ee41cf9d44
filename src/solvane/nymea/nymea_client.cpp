#include "solvane/nymea/nymea_client.hpp"

namespace solvane {

// Out of line so that the vtable has one home.
NymeaClient::~NymeaClient() = default;

void NymeaClient::send_ahead(const std::vector<AheadRead>& /*reads*/) {}

}  // namespace solvane
