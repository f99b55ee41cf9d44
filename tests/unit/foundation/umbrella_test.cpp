#include <gtest/gtest.h>

#include "solvane/solvane.hpp"

namespace solvane {
namespace {

// The umbrella header alone brings the main names into reach.
TEST(Umbrella, ReachesTheMainNames) {
  EXPECT_TRUE((std::is_base_of_v<BaseDevice, HeatPump>));
  EXPECT_TRUE((std::is_base_of_v<SolvaneError, ThingNotFoundError>));
  EXPECT_EQ(&signal("device_added"), &signal("device_added"));
  EXPECT_EQ(logging::get_logger("solvane").name(), "solvane");
}

}  // namespace
}  // namespace solvane
