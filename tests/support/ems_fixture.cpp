/*
 * Builds an EMS whose client factory hands out fake clients, and runs its main loop for a set
 * number of cycles. Things and replies are kept in the fixture, so a client made on a reconnect
 * holds them too. build() must come before register_things() and run_cycles(), which use the EMS
 * it creates.
 */
#include "support/ems_fixture.hpp"

#include "solvane/devices/device_kinds.hpp"
#include "solvane/nymea_integration/device_manager.hpp"

namespace solvane::testing {

EmsFixture::EmsFixture(std::vector<Thing> things_) : subsystems(fake_subsystems(parts)), things(std::move(things_)) {
  // The handler needs an EMS configuration to read.
  set_reply("get_ems_config", nlohmann::ordered_json{{"emsConfigurations", nlohmann::ordered_json::array({nlohmann::ordered_json::object()})}});
}

EmsFixture::~EmsFixture() = default;

void EmsFixture::set_reply(const std::string& operation, nlohmann::ordered_json reply) {
  replies_.emplace_back(operation, reply);
  if (nymea_ != nullptr) nymea_->set_reply(operation, std::move(reply));
}

void EmsFixture::set_use_cases(const std::vector<std::string>& use_cases) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& use_case : use_cases) list.push_back(use_case);
  set_reply("get_hems_use_cases", nlohmann::ordered_json{{"availableUseCases", list}});
}

FakeNymeaClient& EmsFixture::nymea() {
  if (nymea_ == nullptr) throw std::logic_error("EmsFixture: no client yet");
  return *nymea_;
}

EmsSettings EmsFixture::default_settings() {
  EmsSettings settings;
  settings.host = "nymea.local";
  settings.port = 4444;
  // The fake optimizer client stands in for these services.
  settings.opti_base_url = "https://opti.example.org/";
  settings.pv_forecast_url = "https://pv.example.org";
  return settings;
}

std::unique_ptr<FakeNymeaClient> EmsFixture::new_client() {
  auto client = std::make_unique<FakeNymeaClient>();
  for (const auto& thing : things) add_thing(*client, thing);
  // Replayed in the order they were set, and before the hook, which can therefore override them.
  for (const auto& [operation, reply] : replies_) client->set_reply(operation, reply);
  if (on_new_client) on_new_client(*client);
  return client;
}

EMS& EmsFixture::build(EmsSettings settings) {
  auto factory = [this](const NymeaConnectionSettings& connection) -> std::unique_ptr<NymeaClient> {
    // The client is handed over to the EMS and nymea_ merely points to it. Cleared first, it does
    // not keep an old address when before_connect or on_new_client throws.
    nymea_ = nullptr;
    connections.push_back(connection);
    if (before_connect) before_connect(connection);
    auto client = new_client();
    nymea_ = client.get();
    return client;
  };
  if (settings.state_dir.empty()) settings.state_dir = state_dir.path().string();
  ems_ = std::make_unique<EMS>(std::move(settings), factory, clock, subsystems);
  return *ems_;
}

void EmsFixture::register_things() {
  for (const auto& thing : things) ems_->add_device(make_device(thing.kind, thing.id));
}

bool EmsFixture::run_cycles(int cycles) {
  int paused = 0;
  auto previous = ems_->interpreter_hook;
  const bool previous_flag = ems_->init_interpreter;
  ems_->init_interpreter = true;
  // With cycles at 2 the first pause raises paused to 1 and goes on; the second reaches 2 and
  // throws. Zero also stops at the first pause.
  ems_->interpreter_hook = [&paused, cycles](EMS&) {
    if (++paused >= cycles) throw StopLoop{};
  };
  bool returned = false;
  try {
    ems_->run();
    returned = true;
  } catch (const StopLoop&) {
  }
  // The hook refers to the local paused, so it must not stay installed after this call.
  ems_->interpreter_hook = previous;
  ems_->init_interpreter = previous_flag;
  return returned;
}

}  // namespace solvane::testing
