#pragma once
// What the EMS uses of the PV-surplus distributor; PrioPowerFlowManager
// derives from it. Also the default order of device kinds in the PV-surplus
// priority list.
#include <vector>

#include "solvane/foundation/type_order.hpp"

namespace solvane {

class BaseDevice;

class PrioPowerFlowManagerBase {
 public:
  virtual ~PrioPowerFlowManagerBase() = default;
  // One control step of the PV-surplus distribution. Errors propagate.
  virtual void update() = 0;
  // Whether the step moves the device's PV-surplus target: its set-point
  // then rests on the grid meter's figures.
  virtual bool steers(const BaseDevice& device) const = 0;
  // Disconnects its receivers; a second call finds nothing and raises nothing.
  virtual void cleanup() = 0;
};

// ChargePoint, Switch, HeatPump, Battery, HeatingRod.
extern const std::vector<KindOf<BaseDevice>> DEFAULT_PV_SURPLUS_TYPE_ORDER;

}  // namespace solvane
