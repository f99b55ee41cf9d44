#include "solvane/nymea/nymea_client.hpp"

namespace solvane {

// Out of line so that the vtable has one home.
NymeaClient::~NymeaClient() = default;

}  // namespace solvane
