#pragma once
// An EMS on a fake nymea, a fake clock and fake subsystems.
//
//   EmsFixture fx({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -300.0}}}});
//   fx.set_use_cases({"HemsUseCasePv"});
//   fx.set_reply("get_root_meter", {{"rootMeterThingId", "ntp"}});
//   EMS& ems = fx.build();        // connects; the configuration is read once
//   fx.register_things();         // add_device for every thing
//   fx.run_cycles(2);             // the main loop, stopped after two cycles
//
// Every connection attempt builds a new FakeNymeaClient holding the things
// and the replies set so far; nymea() is the EMS's current one.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "solvane/ems.hpp"
#include "support/cycle_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/fake_subsystems.hpp"
#include "support/temp_dir.hpp"

namespace solvane::testing {

// Thrown by the fixture's pause hook to stop the main loop after a number of
// cycles; outside std::exception, so the loop does not take it for an error.
struct StopLoop {};

class EmsFixture {
 public:
  explicit EmsFixture(std::vector<Thing> things = {});
  ~EmsFixture();
  EmsFixture(const EmsFixture&) = delete;
  EmsFixture& operator=(const EmsFixture&) = delete;

  // ---- nymea before and after the build ----
  // Kept for later clients and set on the current one.
  void set_reply(const std::string& operation, nlohmann::ordered_json reply);
  void set_use_cases(const std::vector<std::string>& use_cases);
  // Runs on every new client before the EMS gets it (to inject failures).
  std::function<void(FakeNymeaClient&)> on_new_client;
  // Runs on every connection attempt before the client is built; may throw.
  std::function<void(const NymeaConnectionSettings&)> before_connect;
  // The settings of every attempt.
  std::vector<NymeaConnectionSettings> connections;
  FakeNymeaClient& nymea();

  // ---- the EMS ----
  EMS& build(EmsSettings settings = default_settings());
  EMS& ems() { return *ems_; }
  bool built() const { return ems_ != nullptr; }
  void destroy() { ems_.reset(); }
  static EmsSettings default_settings();
  // A device for each thing, registered with add_device.
  void register_things();
  // The registered device of a thing, as its kind.
  template <typename D>
  std::shared_ptr<D> device(const std::string& thing_id);
  // Runs the main loop until `cycles` cycles have paused (stopped through the
  // interpreter hook, which it borrows meanwhile); returns whether run() itself
  // returned before that.
  bool run_cycles(int cycles);

  FakeClock clock;
  // The EMS's state directory (its release ledger) unless the settings name one.
  TempDir state_dir;
  FakeParts parts;
  Subsystems subsystems;
  std::vector<Thing> things;

 private:
  std::unique_ptr<FakeNymeaClient> new_client();

  std::vector<std::pair<std::string, nlohmann::ordered_json>> replies_;
  FakeNymeaClient* nymea_ = nullptr;
  std::unique_ptr<EMS> ems_;
};

template <typename D>
std::shared_ptr<D> EmsFixture::device(const std::string& thing_id) {
  return std::dynamic_pointer_cast<D>(ems_->device_manager->get_device_by_id(thing_id));
}

}  // namespace solvane::testing
