/*
 * Pins the text values of the HEMS use cases and the lookup that enables one of them from a list
 * of such texts. The first test ties each member's value to its name, the second feeds lists to
 * is_enabled.
 */
#include <gtest/gtest.h>

#include "solvane/foundation/hems_use_case.hpp"

namespace solvane {
namespace {

// The washing machine is the exception: its member name already carries the prefix, so adding it
// again would double it.
TEST(HemsUseCase, ValuesAreThePrefixedNames) {
  for (HemsUseCase use_case : all_hems_use_cases) {
    const std::string expected =
        use_case == HemsUseCase::HemsUseCaseWashingMachine
            ? std::string(name(use_case))
            : "HemsUseCase" + std::string(name(use_case));
    EXPECT_EQ(value(use_case), expected);
  }
  EXPECT_EQ(value(HemsUseCase::Pv), "HemsUseCasePv");
  EXPECT_EQ(value(HemsUseCase::DynamicEPricing), "HemsUseCaseDynamicEPricing");
  EXPECT_EQ(py_repr(HemsUseCase::Pv), "<HemsUseCase.Pv: 'HemsUseCasePv'>");
}

// A match needs the whole text, so a trailing space is enough to fail; repeated entries do no
// harm.
TEST(HemsUseCase, EnabledOnlyByTheExactValueText) {
  const struct {
    std::vector<std::string> list;
    bool pv_enabled;
  } cases[] = {
      {{"HemsUseCasePv"}, true},
      {{"HemsUseCaseBattery", "HemsUseCasePv"}, true},
      {{"HemsUseCasePv", "HemsUseCasePv"}, true},
      {{"Pv"}, false},             // the bare member name
      {{"hemsusecasepv"}, false},  // letter case matters
      {{"HemsUseCasePv "}, false},
      {{}, false},
      {{"HemsUseCaseWashingMachine", "HemsUseCaseBlackoutProtection", "Unknown"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_enabled(HemsUseCase::Pv, c.list), c.pv_enabled);

  // Texts that name no member enable nothing else either.
  const std::vector<std::string> odd{"HemsUseCaseWashingMachine", "Unknown"};
  int enabled = 0;
  for (HemsUseCase use_case : all_hems_use_cases) enabled += is_enabled(use_case, odd) ? 1 : 0;
  // Only the washing machine text matches a member; "Unknown" is ignored without an error.
  EXPECT_EQ(enabled, 1);
}

}  // namespace
}  // namespace solvane
