#pragma once
// The controller of one PV inverter: hands the grid operator's production
// limit (the device's lpp_pv_limit) to the inverter, as a grid export limit
// ("limitgridexport") or as a production power limit ("limitableproducer").
//
// It sends only what the last poll does not already show, and it never clears
// a limit it did not set: before it first limits an inverter it notes the
// inverter's own limit (switch and value, as they were read) in the release
// ledger, as the writes that restore it, and when the production limit ends
// it restores exactly that. What was never read is not noted: the production
// limit's switch or value stays there, and a line says so. The note outlives
// restarts of the EMS and of the daemon, and a start that no longer controls
// the inverter restores it from the note.
#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/pv.hpp"

namespace solvane {

class PVController : public ControllerFor<PV> {
 public:
  PVController(PV& device, ControllerContext& context);

  bool is_optimization_enabled() const override { return true; }
  bool is_pv_optimization_enabled() const override { return true; }
  // Applies, keeps or lifts the production limit; acts whether enabled or not.
  void update() override;
  // Reads the inverter; its export or production limit carries the
  // production limit in force.
  ControllerReach reach() const override { return {{&device()}, {"enableExportLimit", "activateLpp"}}; }
  // update(): it decides nothing but the production limit, and needs no
  // figure for it.
  void apply_grid_limit() override { update(); }

 private:
  struct Limit;  // one of the inverter's two limits: its switch and its value
  void apply(const Limit& limit, double value);
  // Says what of the production limit stays because the note of the own
  // limit lacks it; once per give-back.
  void tell_kept(const Limit& limit, const ReleaseNote& own);
  bool missing_state_reported_ = false;
  bool kept_told_ = false;
};

// The PV controller class for the EMS.
ControllerKind pv_controller_class();

}  // namespace solvane
