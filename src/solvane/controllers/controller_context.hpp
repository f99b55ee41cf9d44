#pragma once
// What a controller asks of the system it runs in, and nothing more: the
// clock, the configuration handler, the nymea client, the registry, the
// optimizer client, the release ledger, the two use cases controllers act on
// and the special devices they read. The EMS implements it; a controller
// never sees the EMS itself.
//
// The clock is a plain reference, so reading the time costs no extra call;
// the rest is asked a few times per cycle at most.
#include <memory>

#include "solvane/foundation/clock.hpp"

namespace solvane {

class BaseController;
class CPControllerBase;
class DeviceManager;
class DynamicElectricityPricing;
class EnergyMeter;
class EPEXDataSource;
class NymeaClient;
class QuorexBase;
class ReleaseLedger;
class TarvellEnergyConfigHandler;
namespace logging {
class ConditionMemory;
}

class ControllerContext {
 public:
  ControllerContext(const ControllerContext&) = delete;
  ControllerContext& operator=(const ControllerContext&) = delete;

  Clock& clock() const { return clock_; }
  // POSIX seconds, read anew at each call.
  double now() const { return clock_.now(); }

  // True once the first cycle's set-up ran.
  virtual bool is_initialized() const = 0;
  virtual bool use_case_dyn_pricing() const = 0;
  virtual bool use_case_avoid_zero_compensation() const = 0;

  virtual TarvellEnergyConfigHandler& energy_config() const = 0;
  virtual NymeaClient& nymea_client() const = 0;
  virtual DeviceManager& device_registry() const = 0;
  // Null when the optimizer client is not available.
  virtual QuorexBase* optimizer() const = 0;
  // What the daemon remembers about the house (see release_ledger.hpp).
  virtual ReleaseLedger& ledger() const = 0;
  // Where the controllers' lasting conditions outlast a pass of the runner
  // (see condition_log.hpp); null: they last as long as their controller.
  virtual logging::ConditionMemory* condition_memory() const { return nullptr; }

  // The configured grid meter, price device and EPEX data source; null when
  // there is none.
  virtual std::shared_ptr<EnergyMeter> get_ntp() const = 0;
  virtual std::shared_ptr<DynamicElectricityPricing> get_dyn_e_pricing() const = 0;
  virtual std::shared_ptr<EPEXDataSource> get_epex_datasource() = 0;
  // W, positive while exporting; SolvaneError "No NTP defined" without a meter.
  virtual double get_solar_excess(bool battery_charge_is_surplus = true) const = 0;
  // Null when there is no charge point or it has no such controller.
  virtual CPControllerBase* get_cp_controller() const = 0;
  // Left out of steering for a broken reading it rests on: what it forced
  // was let go, and only a grid operator's limit still reaches its device.
  virtual bool left_out(const BaseController& controller) const = 0;
  // The grid operator's consumption limit stands, as the control box last
  // told it.
  virtual bool consumption_limit_stands() const { return false; }

 protected:
  explicit ControllerContext(Clock& clock) : clock_(clock) {}
  ~ControllerContext() = default;

  Clock& clock_;
};

}  // namespace solvane
