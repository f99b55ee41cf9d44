#pragma once
// The example house the integration tests run against, and the moment its
// recorded day is at its sunniest.
#include <string>

namespace solvane::integration {

inline const std::string kExampleHouse = std::string(SOLVANE_SOURCE_DIR) + "/examples/house.json";
inline constexpr double kExampleNoon = 1718971200.0;  // 21 June 2024, 12:00 UTC

}  // namespace solvane::integration
