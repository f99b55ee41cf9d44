/*
 * Maps each HEMS use case to two fixed texts, a short member name and a longer wire-style value,
 * and builds the other functions on them. The repr combines both texts, while the enabled check
 * looks only for the value in a caller's list.
 */
#include "solvane/hems_use_case.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "solvane/pyfmt.hpp"

namespace solvane {

std::string_view name(HemsUseCase use_case) {
  switch (use_case) {
    case HemsUseCase::BlackoutProtection: return "BlackoutProtection";
    case HemsUseCase::Heating: return "Heating";
    case HemsUseCase::Charging: return "Charging";
    case HemsUseCase::Pv: return "Pv";
    case HemsUseCase::Battery: return "Battery";
    case HemsUseCase::HeatingRod: return "HeatingRod";
    case HemsUseCase::Switch: return "Switch";
    case HemsUseCase::DynamicEPricing: return "DynamicEPricing";
    case HemsUseCase::HemsUseCaseWashingMachine: return "HemsUseCaseWashingMachine";
    case HemsUseCase::AvoidZeroCompensation: return "AvoidZeroCompensation";
  }
  // Reached only by a number outside the cases above; with no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "";
}

std::string_view value(HemsUseCase use_case) {
  switch (use_case) {
    case HemsUseCase::BlackoutProtection: return "HemsUseCaseBlackoutProtection";
    case HemsUseCase::Heating: return "HemsUseCaseHeating";
    case HemsUseCase::Charging: return "HemsUseCaseCharging";
    case HemsUseCase::Pv: return "HemsUseCasePv";
    case HemsUseCase::Battery: return "HemsUseCaseBattery";
    case HemsUseCase::HeatingRod: return "HemsUseCaseHeatingRod";
    case HemsUseCase::Switch: return "HemsUseCaseSwitch";
    case HemsUseCase::DynamicEPricing: return "HemsUseCaseDynamicEPricing";
    // Same text as in name(): the prefix is not doubled here, so value() cannot be replaced by
    // prepending "HemsUseCase" to name().
    case HemsUseCase::HemsUseCaseWashingMachine: return "HemsUseCaseWashingMachine";
    case HemsUseCase::AvoidZeroCompensation: return "HemsUseCaseAvoidZeroCompensation";
  }
  return "";
}

std::string py_repr(HemsUseCase use_case) {
  return fmt::format("<HemsUseCase.{}: {}>", name(use_case), pyfmt::py_repr(value(use_case)));
}

// Matches exactly and case-sensitively: Pv is found by "HemsUseCasePv", not by "Pv". An empty list
// enables nothing.
bool is_enabled(HemsUseCase use_case, const std::vector<std::string>& use_cases) {
  return std::find(use_cases.begin(), use_cases.end(), value(use_case)) != use_cases.end();
}

}  // namespace solvane
