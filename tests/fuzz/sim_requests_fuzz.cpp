// The house simulator's request handling: the messages of one connection to
// the demo house, answered as the server would. Every message gets JSON
// objects back (but for the "malformed" fault), never a crash, and no request
// reaches an error the handler did not foresee ("Internal error").
//
// Input: messages separated by 0x1e.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/nymea/wire_json.hpp"

namespace {

// The demo house at noon on a clock that stands still.
const house_sim::Simulator& demo_house() {
  static const auto sim = [] {
    auto loaded = house_sim::Simulator::load_file(SOLVANE_SOURCE_DIR "/examples/house.json", [] { return 1718971200.0; });
    loaded->set_time(1718971200.0, true);
    return loaded;
  }();
  return *sim;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same house for every input: a finding replays from its input alone.
  const auto sim = demo_house().clone();
  house_sim::Server server(*sim);
  for (const auto& message : server.converse(solvane::fuzzing::split_messages(data, size))) {
    const auto parsed = solvane::wire::parse(message);
    if (!parsed) {
      // Only the "malformed" fault answers with broken JSON, on purpose.
      if (message.find("\"status\": \"succ\n") == std::string::npos) __builtin_trap();
      continue;
    }
    const auto& reply = *parsed;
    if (!reply.is_object() || !reply.contains("id")) __builtin_trap();
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_string() && error->get<std::string>().rfind("Internal error", 0) == 0) {
      __builtin_trap();
    }
  }
  return 0;
}
