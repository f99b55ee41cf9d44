#pragma once
// What the EMS uses of the grid-limit tiers; LimitTier derives from it.
namespace solvane {

class LimitTierBase {
 public:
  virtual ~LimitTierBase() = default;
  // One step of the grid operator's consumption and production limits: writes
  // the per-device limit attributes. Errors propagate.
  virtual void update_limits() = 0;
};

}  // namespace solvane
