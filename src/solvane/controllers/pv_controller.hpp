#pragma once
// The controller of one PV inverter: hands the grid operator's production
// limit (the device's lpp_pv_limit) to the inverter, as a grid export limit
// ("limitgridexport") or as a production power limit ("limitableproducer").
//
// It sends only what the last poll does not already show, and it never clears
// a limit it did not set: before it first limits an inverter it notes the
// inverter's own limit (switch and value, as they were last read) in the
// release ledger, as the writes that restore it, and when the production
// limit ends it restores that, with what the inverter's owner set meanwhile.
// What was never read is not noted: a value never read stays as the
// production limit left it, and where the switch was never read the whole
// limit does (a value without its switch is not the inverter's own limit);
// a line says so. The note outlives restarts of the EMS and of the daemon,
// and a start that no longer controls the inverter restores it from the note.
#include <optional>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/controllers/controller_helpers.hpp"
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
  // The owner's change of its own limit while the production limit holds.
  void note_owner_changes() override;

 private:
  struct Limit;  // one of the inverter's two limits: its switch and its value
  // The limit its interfaces give it; none without one, or without its
  // states (then said once).
  std::optional<Limit> limit_of_interfaces();
  void apply(const Limit& limit, double value);
  // The note of the own limit as it is given back: what its owner changed
  // since taken in, nothing without its switch (nor once the owner changed
  // the value while the switch reads no value).
  ReleaseNote own_limit(const Limit& limit, const ReleaseNote& noted);
  // Says what of the production limit stays because the note of the own
  // limit lacks it; once per give-back.
  void tell_kept(const Limit& limit, const ReleaseNote& own);
  bool missing_state_reported_ = false;
  bool kept_told_ = false;
  // The own limit as last read while no note held it: a state that reads
  // null later was still read.
  std::optional<bool> read_on_;
  std::optional<double> read_value_;
  controller_helpers::OwnerChanges owner_changes_;
};

// The PV controller class for the EMS.
ControllerKind pv_controller_class();

}  // namespace solvane
