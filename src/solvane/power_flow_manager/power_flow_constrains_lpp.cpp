// The LPP step of the grid-limit tiers: the allowed export and the production
// limits of the PV inverters.
#include <algorithm>
#include <cmath>

#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/grid_support.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/power_flow_constrains.hpp"
#include "solvane/power_flow_manager/power_flow_constrains_internal.hpp"

namespace solvane {

using namespace power_flow_constrains;
using power_flow_constrains::detail::kw_peak;
using power_flow_constrains::detail::pv_thing_id;
using pyfmt::py_repr;

namespace {

// Within this much of the allowed export a producing self-limiting inverter
// is left to hold the export on its own.
constexpr double LPP_DEAD_BAND = 250.0;  // W

// The production limit the inverter shows, as its controller would write it
// (the export limit of a self-limiting one, else the production limit):
// the value while the switch reads on; none while it reads off or either was
// never read.
std::optional<double> shown_limit(const PV& pv) {
  const bool self_limiting = pv.has_interface("limitgridexport");
  if (pv.known_as<bool>(self_limiting ? "enableExportLimit" : "activateLpp") != true) return std::nullopt;
  return pv.known_as<double>(self_limiting ? "exportLimit" : "powerLimitProducer");
}

}  // namespace

std::shared_ptr<PV> LimitTier::pv_of(std::string_view walk, const nlohmann::ordered_json& pv_config,
                                     std::optional<int> no_id_code, std::optional<int> no_device_code) const {
  const auto thing_id = pv_thing_id(pv_config);
  if (!thing_id) {
    if (no_id_code) {
      const std::string entry = py_repr(pv_config);
      entry_fault(walk, *no_id_code, entry, "No pvThingID in pv config: {}", entry);
    }
    return nullptr;
  }
  auto pv = std::dynamic_pointer_cast<PV>(device_manager.get_device_by_id(*thing_id));
  if (!pv && no_device_code) {
    entry_fault(walk, *no_device_code, *thing_id, "No device found for pvThingID: {}", *thing_id);
  }
  return pv;
}

double LimitTier::_get_lpp_limit() const {
  double lpp_limit = SAFETY_MARGIN * (this->lpp_limit ? this->lpp_limit->value : 0.0);
  for (const auto& pv_config : configurations.pv_configs()) {
    const auto pv = pv_of("lpp-limit", pv_config, 0);
    if (!pv) continue;
    // Inverters outside LPP control may produce their full peak power.
    if (_get_device_cls_status(*pv, pv_config) == false) {
      if (const auto peak = kw_peak(pv_config)) lpp_limit += *peak * 1000.0;
    }
  }
  checked("lpp-limit");
  return lpp_limit;
}

bool LimitTier::_hybrid_inverter_not_in_controll() const {
  bool not_in_control = true;
  for (const auto& pv_config : configurations.pv_configs()) {
    const auto pv = pv_of("hybrid", pv_config, 18, 19);
    if (!pv) continue;
    if (pv->has_interface("limitgridexport") && _get_device_cls_status(*pv, pv_config) == true &&
        pv->is_initialized() && pv->states().currentPower.value < 0) {
      not_in_control = false;
    }
  }
  checked("hybrid");
  return not_in_control;
}

std::vector<std::pair<std::string, double>> LimitTier::export_shares(double lpp_limit, bool self_limiting) const {
  std::vector<std::pair<std::string, std::optional<double>>> inverters;
  for (const auto& pv_config : configurations.pv_configs()) {
    const auto pv = pv_of("shares", pv_config);
    if (!pv || pv->has_interface("limitgridexport") != self_limiting ||
        _get_device_cls_status(*pv, pv_config) != true) {
      continue;
    }
    inverters.emplace_back(pv->nymea_thing_id, kw_peak(pv_config));
  }
  // By peak power when every one has a positive one, else in equal parts.
  double total_peak = 0.0;
  bool by_peak = true;
  for (const auto& [id, peak] : inverters) {
    if (!peak || *peak <= 0) by_peak = false;
    if (peak) total_peak += *peak;
  }
  std::vector<std::pair<std::string, double>> shares;
  for (const auto& [id, peak] : inverters) {
    // The fraction first: a single inverter's is exactly 1.
    const double share =
        by_peak ? lpp_limit * (*peak / total_peak) : lpp_limit / static_cast<double>(inverters.size());
    shares.emplace_back(id, share);
  }
  return shares;
}

double LimitTier::_max_pv_power(const PV& pv_device, const nlohmann::ordered_json& pv_config) const {
  const StateTarget* limit_producer = pv_device.writable("powerLimitProducer");
  if (limit_producer == nullptr || !limit_producer->maxValue) {
    throw LookupError(fmt::format("PV {} has no powerLimitProducer state.", pv_device.nymea_thing_id));
  }
  const auto peak = kw_peak(pv_config);
  checked("kw-peak", pv_device.nymea_thing_id);
  if (!peak) {
    fault("kw-peak", pv_device.nymea_thing_id, logging::ERROR, 79, "No kwPeak configured for pvThingID: {}",
          pv_device.nymea_thing_id);
    return *limit_producer->maxValue;
  }
  return std::min(*limit_producer->maxValue, *peak * 1000.0);
}

void LimitTier::_relax_lpp_limits(double lpp_controll_power, PV& pv_device,
                                  const nlohmann::ordered_json& pv_config) const {
  if (!pv_device.lpp_pv_limit) return;
  if (*pv_device.lpp_pv_limit >= MAX_UP_LIMIT + std::abs(pv_device.states().currentPower.value)) return;
  const double new_limit = *pv_device.lpp_pv_limit + lpp_controll_power;
  if (new_limit >= _max_pv_power(pv_device, pv_config)) {
    pv_device.lpp_pv_limit.reset();
  } else {
    pv_device.lpp_pv_limit = new_limit;
  }
}

void LimitTier::_enforce_lpp_limits(double lpp_controll_power, PV& pv_device,
                                    const nlohmann::ordered_json& pv_config) const {
  const double max_power = _max_pv_power(pv_device, pv_config);
  double current = max_power;
  if (pv_device.lpp_pv_limit) {
    current = std::min(*pv_device.lpp_pv_limit, max_power);
    // A limit above what the inverter makes holds nothing back: lowered from
    // there, the export would not move until the steps reached the output.
    if (pv_device.figures_usable()) current = std::min(current, std::max(0.0, -pv_device.states().currentPower.value));
  }
  pv_device.lpp_pv_limit = std::max(MIN_LIMIT, std::min(current + lpp_controll_power, max_power));
}

void LimitTier::_cap_lpp_limit_to_share(PV& pv, const nlohmann::ordered_json& pv_config, double lpp_limit,
                                        bool follow) {
  const bool self_limiting = pv.has_interface("limitgridexport");
  // One without a production limit cannot be held (the walk with the meter says so).
  if (!self_limiting && pv.writable("powerLimitProducer") == nullptr) return;
  const auto shares = export_shares(lpp_limit, self_limiting);
  const auto own =
      std::find_if(shares.begin(), shares.end(), [&](const auto& s) { return s.first == pv.nymea_thing_id; });
  const double share = own != shares.end() ? own->second : lpp_limit;
  if (self_limiting) {
    // Holds the export itself, as ever.
    pv.lpp_pv_limit = share;
    return;
  }
  const double most = _max_pv_power(pv, pv_config);
  const double cap = std::max(MIN_LIMIT, std::min(share, most));
  if (!follow) {
    if (!pv.lpp_pv_limit || *pv.lpp_pv_limit > cap) pv.lpp_pv_limit = cap;
    return;
  }
  // A share it cannot reach needs no limit: the one it had goes back.
  if (share >= most) {
    pv.lpp_pv_limit.reset();
  } else {
    pv.lpp_pv_limit = cap;
  }
}

void LimitTier::_meet_lpp_limit_at_once(double lpp_limit, double grid_export) {
  std::vector<PV*> limitable;
  for (const auto& pv_config : configurations.pv_configs()) {
    const auto pv = pv_of("lpp-start", pv_config);
    if (!pv || _get_device_cls_status(*pv, pv_config) != true || !pv->figures_usable()) continue;
    if (pv->has_interface("limitgridexport") || pv->writable("powerLimitProducer") == nullptr) continue;
    const double output = std::max(0.0, -pv->states().currentPower.value);
    const double most = _max_pv_power(*pv, pv_config);
    const double standing = pv->lpp_pv_limit ? *pv->lpp_pv_limit : shown_limit(*pv).value_or(most);
    pv->lpp_pv_limit = std::max(MIN_LIMIT, std::min({standing, most, output}));
    limitable.push_back(pv.get());
  }
  // The inverters limited by their production take the cut first; what they
  // cannot give, the self-limiting ones give up themselves. Those keep their
  // output to follow the house with at once: the start's own moves (a heat
  // pump sent to its wanted level, a load taken over by the PV-surplus step)
  // lower the draw right after this step, and only they can make up for it
  // before the walk's pace would.
  double excess = grid_export - lpp_limit;
  for (PV* pv : limitable) {
    if (excess <= 0) return;
    const double cut = std::min(excess, *pv->lpp_pv_limit);
    *pv->lpp_pv_limit -= cut;
    excess -= cut;
  }
}

void LimitTier::update_lpp_limits() {
  _read_box_limits();
  // Never known: every limit stays as it is.
  if (!this->lpp_limit) return;
  // The first step that knows the limit: one standing now was in force
  // before this pass began (a start, a reconnection, a restart).
  const bool first_step = !lpp_known_;
  lpp_known_ = true;
  const double lpp_limit = _get_lpp_limit();
  if (!pid_lpp || lpp_limit != current_lpp) {
    // Until the first controller, current_lpp holds the whole-number default.
    const std::string old = pid_lpp ? py_repr(current_lpp) : py_repr(static_cast<long long>(current_lpp));
    log.debug("Updating current LimitTier Controller due new lpp Value {} (old {})", py_repr(lpp_limit), old);
    current_lpp = lpp_limit;
    pid_lpp = _init_pid(current_lpp);
  }
  if (pid_lpp->setpoint != current_lpp) pid_lpp->setpoint = current_lpp;
  const bool with_meter = meter_usable();
  const double grid_export = with_meter ? -ntp_device->states().currentPower.value : 0.0;
  const std::optional<double> lpp_controll_power =
      with_meter ? (*pid_lpp)(grid_export) : std::optional<double>(std::nullopt);

  const bool lpp_active = this->lpp_limit->active;
  // A limit standing since before this pass began (a start, a reconnection,
  // a restart) is met in its first step; one that starts later keeps the
  // controller's pace.
  if (first_step && lpp_active && with_meter) _meet_lpp_limit_at_once(lpp_limit, grid_export);
  if (lpp_active) {
    lpp_decision_.changed(log, py_repr(lpp_limit),
                          "Production limit active: the house exports at most {:.0f} W; PV inverters are limited.",
                          lpp_limit);
  } else if (lpp_decision_.last()) {
    lpp_decision_.changed(log, "off", "Production limit lifted: PV inverters produce freely.");
  }
  std::optional<std::vector<std::pair<std::string, double>>> shares;
  // The controller moves one inverter's limit per cycle; every inverter is
  // still met, so that none without figures misses its share.
  bool walked = false;
  for (const auto& pv_config : configurations.pv_configs()) {
    const auto pv = pv_of("lpp", pv_config, 1, 2);
    if (!pv) continue;
    const std::string& thing_id = pv->nymea_thing_id;
    if (!lpp_active || _get_device_cls_status(*pv, pv_config) != true) {
      pv->lpp_pv_limit.reset();
      log.debug("LPP is unrestricted or device is no cls, no limits applied.");
      continue;
    }
    // No reading at all yet: nothing to write its limit by.
    if (!pv->reading_came()) continue;
    // A limit standing since before this pass, on an inverter without whole
    // figures: its limit starts where it stands, never lifted at once.
    if (first_step && !pv->lpp_pv_limit) pv->lpp_pv_limit = shown_limit(*pv);
    if (!with_meter || !pv->figures_usable()) {
      // What the CLS inverters may export, without the others' peak power.
      _cap_lpp_limit_to_share(*pv, pv_config, SAFETY_MARGIN * this->lpp_limit->value, with_meter && !first_step);
      continue;
    }
    if (walked) continue;
    log.debug("LPP_Status is {}, lpp_limit: {}", py_repr(lpp_active), py_repr(lpp_limit));
    checked("lpp-pid");
    if (!lpp_controll_power) {
      fault("lpp-pid", "", logging::WARNING, 57, "PID controller did not return a valid output.");
      walked = true;
      continue;
    }
    if (pv->has_interface("limitgridexport")) {
      // Self-limiting inverters hold the export themselves; several share it.
      if (!shares) shares = export_shares(lpp_limit);
      const auto own = std::find_if(shares->begin(), shares->end(), [&](const auto& s) { return s.first == thing_id; });
      pv->lpp_pv_limit = own != shares->end() ? own->second : lpp_limit;
      continue;
    }
    if (pv->writable("powerLimitProducer") == nullptr) {
      // Without either limit the inverter cannot be held; the others take the cut.
      unlimitable_.holds(log, monotonic(), {.subject = thing_id},
                         "PV {} has neither an export limit nor a powerLimitProducer state: its production "
                         "cannot be limited.",
                         thing_id);
      continue;
    }
    unlimitable_.ends(log, monotonic(), thing_id);
    // While a producing self-limiting inverter holds the export near the
    // allowed export, the others stay as they are.
    if (!_hybrid_inverter_not_in_controll() && std::abs(pid_lpp->setpoint - grid_export) <= LPP_DEAD_BAND) continue;
    const double output = *lpp_controll_power;
    const auto& limit = pv->lpp_pv_limit;
    if (output > 0) {
      // An unlimited inverter, or one limited well above its production, has
      // nothing to give: the next one is raised.
      if (!limit || *limit >= MAX_UP_LIMIT + std::abs(pv->states().currentPower.value)) continue;
      log.debug("LPP Limit not reached, relaxing limits with controll_power {}.", py_repr(output));
      _relax_lpp_limits(output, *pv, pv_config);
      walked = true;
      continue;
    }
    if (limit && *limit == 0) continue;
    log.debug("LPP Limit reached, enforcing limits with controll_power {}.", py_repr(output));
    _enforce_lpp_limits(output, *pv, pv_config);
    walked = true;
  }
  // Only a walk that met every entry tells which entry faults are over.
  checked("lpp");
}

}  // namespace solvane
