#pragma once
// The energy plugin's use cases. nymea lists the enabled ones as texts; a use
// case is enabled when its value text is in that list.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

enum class HemsUseCase {
  BlackoutProtection,
  Heating,
  Charging,
  Pv,
  Battery,
  HeatingRod,
  Switch,
  DynamicEPricing,
  HemsUseCaseWashingMachine,
  AvoidZeroCompensation,
};

// Every member, in declaration order.
inline constexpr std::array<HemsUseCase, 10> all_hems_use_cases{
    HemsUseCase::BlackoutProtection, HemsUseCase::Heating,
    HemsUseCase::Charging,           HemsUseCase::Pv,
    HemsUseCase::Battery,            HemsUseCase::HeatingRod,
    HemsUseCase::Switch,             HemsUseCase::DynamicEPricing,
    HemsUseCase::HemsUseCaseWashingMachine, HemsUseCase::AvoidZeroCompensation,
};

// The text nymea uses for the use case, e.g. "HemsUseCasePv".
std::string_view value(HemsUseCase use_case);
// The member's name, e.g. "Pv".
std::string_view name(HemsUseCase use_case);
// "<HemsUseCase.Pv: 'HemsUseCasePv'>"
std::string py_repr(HemsUseCase use_case);

// Exact, case-sensitive match of whole texts; position and repetitions do not matter.
bool is_enabled(HemsUseCase use_case, const std::vector<std::string>& use_cases);

}  // namespace solvane
