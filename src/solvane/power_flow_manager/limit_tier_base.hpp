#pragma once
// What the EMS uses of the grid-limit tiers; LimitTier derives from it.
#include <string>
#include <vector>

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
  // The thing ids of the devices under the consumption limit, lowest
  // priority first: their controllers run in this order, so that the cuts
  // a raise needs are written before the raise.
  virtual const std::vector<std::string>& lpc_priority() const {
    static const std::vector<std::string> none;
    return none;
  }
};

}  // namespace solvane
