/*
 * Ties each HemsUseCase to its member name and to the text nymea uses, through one constant table
 * indexed by the enum value. The name and value lookups return views of string literals, which
 * stay valid for the whole run; the repr text and the enabled check are built on those lookups.
 */
#include "solvane/foundation/hems_use_case.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {

struct UseCaseInfo {
  std::string_view name;
  std::string_view value;
};

// In declaration order, so a member's number is its index.
constexpr UseCaseInfo kUseCases[] = {
    {"BlackoutProtection", "HemsUseCaseBlackoutProtection"},
    {"Heating", "HemsUseCaseHeating"},
    {"Charging", "HemsUseCaseCharging"},
    {"Pv", "HemsUseCasePv"},
    {"Battery", "HemsUseCaseBattery"},
    {"HeatingRod", "HemsUseCaseHeatingRod"},
    {"Switch", "HemsUseCaseSwitch"},
    {"DynamicEPricing", "HemsUseCaseDynamicEPricing"},
    {"HemsUseCaseWashingMachine", "HemsUseCaseWashingMachine"},
    {"AvoidZeroCompensation", "HemsUseCaseAvoidZeroCompensation"},
};
// Compares counts only, so a new member also needs its row at the matching position.
static_assert(std::size(kUseCases) == all_hems_use_cases.size());

// No range check: Pv has number 3 and reads the fourth row.
const UseCaseInfo& info(HemsUseCase use_case) {
  return kUseCases[static_cast<std::size_t>(use_case)];
}

}  // namespace

std::string_view name(HemsUseCase use_case) { return info(use_case).name; }
std::string_view value(HemsUseCase use_case) { return info(use_case).value; }

std::string py_repr(HemsUseCase use_case) {
  return fmt::format("<HemsUseCase.{}: {}>", name(use_case), pyfmt::py_repr(value(use_case)));
}

bool is_enabled(HemsUseCase use_case, const std::vector<std::string>& use_cases) {
  return std::find(use_cases.begin(), use_cases.end(), value(use_case)) != use_cases.end();
}

}  // namespace solvane
