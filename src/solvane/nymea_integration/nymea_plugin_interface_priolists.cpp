// The EMS configuration: its priority lists read and announced each cycle, and
// the PV-surplus lists written back.
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface_internal.hpp"

namespace solvane {

using plugin_internal::list_member;
using plugin_internal::log;

// Takes only the first entry of the list. An empty list gives nullopt instead of an error, so
// update_ems_config() can wait for a configuration, while the writers go through
// read_ems_config(), which throws.
std::optional<EmsConfiguration> TarvellEnergyConfigHandler::read_ems_config_if_any() {
  const auto reply = nycli_->get_ems_config();
  const auto& list = list_member(reply, "emsConfigurations", "get_ems_config");
  if (list.empty()) return std::nullopt;
  std::vector<MemberIssue> issues;
  auto config = EmsConfiguration::from_nymea_data(list.front(), &issues);
  report("EmsConfiguration", std::nullopt, list.front(), issues);
  return config;
}

EmsConfiguration TarvellEnergyConfigHandler::read_ems_config() {
  auto config = read_ems_config_if_any();
  if (!config) throw LookupError(kNoEmsConfiguration);
  return std::move(*config);
}

void TarvellEnergyConfigHandler::update_ems_config() {
  if (!system_initialized_) {
    log().debug("System not initialized yet. Skipping EMS config update.");
    return;
  }
  auto read = read_ems_config_if_any();
  if (!read) {
    // None yet (nymea's energy plugin not set up): the runner waits for it.
    // One that goes away while in use is an error.
    if (ems_config_announced_) throw LookupError(kNoEmsConfiguration);
    return;
  }
  EmsConfiguration config = std::move(*read);
  // Before the first announcement ems_config_ holds nothing read from nymea, so a list equal to
  // its initial value would go unannounced. The flag therefore sends all three signals once.
  const bool announce_all = !ems_config_announced_;

  if (announce_all || config.default_limit_priolist != ems_config_.default_limit_priolist) {
    log().debug("Default limit priolist changed");
    signals::default_limit_priolist_changed().send(this, config.default_limit_priolist);
  }
  if (announce_all || config.limit_priolist != ems_config_.limit_priolist) {
    log().debug("Limit priolist changed");
    signals::limit_priolist_changed().send(this, config.limit_priolist);
  }
  // Both PV-surplus lists travel in one signal, so a change in either sends the pair.
  if (announce_all || !(config.default_pv_surplus_priolist == ems_config_.default_pv_surplus_priolist) ||
      !(config.pv_surplus_priolist == ems_config_.pv_surplus_priolist)) {
    log().debug("PV surplus priolist changed");
    signals::pv_surplus_priolist_changed().send(
        this, PvSurplusPriolists{config.default_pv_surplus_priolist, config.pv_surplus_priolist});
  }
  // Replaced only after the comparisons, which need the previous lists. While the signals go out
  // ems_config_ is still the old configuration; receivers get the new lists as signal data.
  ems_config_ = std::move(config);
  ems_config_announced_ = true;
}

void TarvellEnergyConfigHandler::write_default_pv_surplus_priolist(const Priolist& default_priolist) {
  // The whole configuration is written back, so it starts from a fresh read to keep the lists that
  // are not being changed. Throws LookupError when nymea has none.
  EmsConfiguration config = read_ems_config();
  // Seeds an empty active list with the default: default [A, B] with active [] stores [A, B]
  // twice, while an active [B] stays [B].
  if (config.pv_surplus_priolist.empty()) config.pv_surplus_priolist = default_priolist;
  config.default_pv_surplus_priolist = default_priolist;
  _write_ems_config(config);
}

void TarvellEnergyConfigHandler::write_pv_surplus_priolist(const Priolist& priolist) {
  // Before initialisation the list is dropped, not queued for later.
  if (!system_initialized_) return;
  EmsConfiguration config = read_ems_config();
  config.pv_surplus_priolist = priolist;
  _write_ems_config(config);
}

void TarvellEnergyConfigHandler::_write_ems_config(const EmsConfiguration& config) {
  nlohmann::ordered_json params;
  params["emsConfiguration"] = config.to_nymea_dict();
  nycli_->set_ems_config(params);
}

void TarvellEnergyConfigHandler::_on_pv_surplus_priolist_updated(const SignalArgs& args) {
  write_pv_surplus_priolist(args.data_as<Priolist>());
}

}  // namespace solvane
