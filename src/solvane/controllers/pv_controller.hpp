#pragma once
// The controller of one PV inverter: hands the grid operator's production
// limit (the device's lpp_pv_limit) to the inverter, as a grid export limit
// ("limitgridexport") or as a production power limit ("limitableproducer").
//
// It sends only what the last poll does not already show, and it never clears
// a limit it did not set: before it first limits an inverter it notes the
// inverter's own limit (switch and value), and when the production limit ends
// it restores exactly that. The notes live in a small file so that they
// survive restarts of the EMS and of the daemon.
#include <optional>
#include <string>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/pv.hpp"

namespace solvane {

// An inverter's own limit as it stood before the daemon first limited it.
struct PvOwnLimit {
  std::string interface;  // "limitgridexport" or "limitableproducer"
  bool enabled = false;
  double value = 0;

  bool operator==(const PvOwnLimit&) const = default;
};

// The file of noted own limits, one entry per inverter thing id. Every call
// reads the file afresh and a change rewrites it at once (private, atomic).
// A file that is unreadable or malformed counts as holding no note; the
// caller is told through the error it logs.
class PvOwnLimitStore {
 public:
  explicit PvOwnLimitStore(std::string path);

  const std::string& path() const { return path_; }
  // No value when the inverter has no note. SolvaneError when the file cannot
  // be trusted or read.
  std::optional<PvOwnLimit> get(const std::string& thing_id) const;
  // SolvaneError when the file cannot be written.
  void put(const std::string& thing_id, const PvOwnLimit& own);
  void erase(const std::string& thing_id);

  // The notes file inside `state_dir`.
  static std::string path_in(const std::string& state_dir);
  // The directory of the daemon's state files: the one of the nymea
  // certificate pins.
  static std::string default_state_dir();

 private:
  std::string path_;
};

class PVController : public ControllerFor<PV> {
 public:
  // `state_dir`: where the notes of the inverters' own limits are kept; empty
  // for the default.
  PVController(PV& device, ControllerContext& context, std::string state_dir = {});

  bool is_optimization_enabled() const override { return true; }
  bool is_pv_optimization_enabled() const override { return true; }
  // Applies, keeps or lifts the production limit; acts whether enabled or not.
  void update() override;

  // The inverter's own limit while the daemon limits it.
  const std::optional<PvOwnLimit>& own_limit() const { return own_limit_; }
  const PvOwnLimitStore& store() const { return store_; }

 private:
  struct Limit;  // one of the inverter's two limits: its switch and its value
  void apply(const Limit& limit, double value);
  void restore(const Limit& limit, const PvOwnLimit& own);
  // Notes the inverter's limit before the first limiting.
  void note_own_limit(const Limit& limit);
  void forget_own_limit();

  PvOwnLimitStore store_;
  std::optional<PvOwnLimit> own_limit_;
  bool missing_state_reported_ = false;
};

// The PV controller class for the EMS; `state_dir` as for PVController.
ControllerKind pv_controller_class(std::string state_dir = {});

}  // namespace solvane
