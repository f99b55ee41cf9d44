#pragma once
// What the EMS uses of the charge-point controller; the charge-point
// controller derives from it. disable(), cleanup() and set_schedule() are
// BaseController's, which the charge-point controller overrides: disable()
// finishes the held session and switches the charger off (warning 110 when
// that fails), cleanup() is the base cleanup and then disable().
#include <memory>

#include "solvane/charging/charging_session_base.hpp"
#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/foundation/configurations.hpp"

namespace solvane {

class CPControllerBase : public ControllerFor<ChargePoint> {
 public:
  CPControllerBase(ChargePoint& device, ControllerContext& context, ChargingConfiguration charging_config_)
      : ControllerFor<ChargePoint>(device, context), charging_config(std::move(charging_config_)) {}

  // The charging configuration the controller works with; the EMS replaces it
  // after a charging change.
  ChargingConfiguration charging_config;
  // The current session, or null; the EMS drops an interrupted one.
  std::shared_ptr<ChargingSessionBase> charging_session;
  // Set by the EMS while the optimizer's first plan for this mode is on its
  // way and no run has failed: a missing schedule is expected then, not a
  // fault (debug only).
  bool schedule_awaited = false;

  virtual EvChargingMode get_opti_mode() const = 0;
  // Re-reads `optimizationMode` from charging_config and takes the mode of its
  // first digit, with the controller's own reactions to a change.
  virtual void evaluate_opti_mode() = 0;
};

}  // namespace solvane
