#pragma once
// What the EMS uses of the grid-limit tiers; LimitTier derives from it.
namespace solvane {

class LimitTierBase {
 public:
  virtual ~LimitTierBase() = default;
  // One step of the grid operator's consumption and production limits: writes
  // the per-device limit attributes. Errors propagate.
  virtual void update_limits() = 0;
  // A grid operator's limit is in force, as the control box last told it.
  virtual bool limit_stands() const { return false; }
  // The production limit (with `production`), else the consumption limit, is
  // in force, as the control box last told it.
  virtual bool limit_of_kind_stands(bool /*production*/) const { return false; }
};

}  // namespace solvane
