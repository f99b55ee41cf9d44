// Publication of the operating state and the PV forecast.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeClock;
using testing::FakeNymeaClient;

class SolvaneStateTest : public ::testing::Test {
 protected:
  SolvaneStateTest() : handler(std::make_unique<SolvaneStateHandler>(nymea, clock)) {}

  std::vector<Json> writes() const {
    std::vector<Json> records;
    for (const auto& call : nymea.calls_named("set_solvane_state")) records.push_back(call.args["params"]);
    return records;
  }

  FakeNymeaClient nymea;
  FakeClock clock{1700000000.0, 50.0};
  std::unique_ptr<SolvaneStateHandler> handler;
};

TEST_F(SolvaneStateTest, TheRecordCarriesTheStateAsJsonTextAndTheTimeInMilliseconds) {
  EXPECT_EQ(handler->state.get_operating_state(), OperatingState::UNSET);
  clock.set_wall(1700000000.0124996);
  handler->write();
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0].dump(),
            R"({"solvaneState":{"currentState":"{\"forecast\": null, \"operating_state\": 0}",)"
            R"("timestamp":1700000000012}})");

  // Texts are escaped by the JSON writer, never spliced in.
  handler->state.set_forecast(Forecast{"sky \"cam\"\n\u00e9", {{1700000000.0, 1.5}, {1700000900.0, 2.0}}});
  EXPECT_EQ(handler->get_json_state(),
            R"({"forecast": {"source": "sky \"cam\"\n\u00e9", "data": [[1700000000.0, 1.5], [1700000900.0, 2.0]]}, )"
            R"("operating_state": 0})");
}

TEST_F(SolvaneStateTest, EveryChangeWritesOnceAndAnInvalidStateNothing) {
  auto log_records = std::make_shared<logging::MemoryHandler>();
  auto& logger = logging::get_logger("solvane.nymea_plugin_interface");
  logger.add_handler(log_records);

  handler->state.set_operating_state(OperatingState::RUNNING);
  handler->state.set_operating_state(OperatingState::RUNNING);
  EXPECT_EQ(writes().size(), 1u);
  handler->state.set_operating_state(OperatingState::BUSY);
  EXPECT_EQ(writes().size(), 2u);

  handler->state.set_operating_state(static_cast<OperatingState>(3));
  signals::operating_state_changed().send(3);  // a sender that is no member
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(handler->state.get_operating_state(), OperatingState::BUSY);
  logger.remove_handler(log_records);
  int errors = 0;
  for (const auto& record : log_records->records()) {
    if (record.level == logging::ERROR && record.code == 3 &&
        record.message == "SolvaneState: Invalid operating state") {
      ++errors;
    }
  }
  EXPECT_EQ(errors, 2);

  // The same forecast twice writes twice, through the optimizer's signal too.
  const Forecast forecast{"optimizer", {{1.0, 2.0}}};
  handler->state.set_forecast(forecast);
  signals::forecast_changed().send(forecast);
  EXPECT_EQ(writes().size(), 4u);
  EXPECT_EQ(handler->state.forecast(), forecast);

  // A send with anything at all is just a write.
  signals::solvanestate_changed().send(42, 7);
  EXPECT_EQ(writes().size(), 5u);
}

TEST_F(SolvaneStateTest, HeartbeatsFollowTheMonotonicClockAndIgnoreStateWrites) {
  handler->heartbeat();  // the first one at once
  EXPECT_EQ(writes().size(), 1u);
  EXPECT_EQ(handler->last_heartbeat(), clock.monotonic());

  clock.advance(5);
  handler->heartbeat();
  EXPECT_EQ(writes().size(), 1u);  // exactly the interval: not yet

  handler->state.set_operating_state(OperatingState::RUNNING);  // writes, does not move the rhythm
  EXPECT_EQ(writes().size(), 2u);
  clock.advance(0.001);
  handler->heartbeat();
  EXPECT_EQ(writes().size(), 3u);
  EXPECT_EQ(handler->last_heartbeat(), clock.monotonic());

  // The wall clock jumps back an hour: the interval still counts monotonically.
  clock.set_wall(clock.now() - 3600);
  clock.advance(5.5);
  handler->heartbeat();
  EXPECT_EQ(writes().size(), 4u);
  EXPECT_EQ(writes().back()["solvaneState"]["timestamp"], static_cast<long long>(clock.now() * 1000));

  // A failed write still moves the heartbeat: the next waits another interval.
  clock.advance(6);
  nymea.fail_next("set_solvane_state", NymeaError("gone"));
  EXPECT_THROW(handler->heartbeat(), NymeaError);
  clock.advance(1);
  handler->heartbeat();
  EXPECT_EQ(nymea.calls_named("set_solvane_state").size(), 5u);
}

TEST_F(SolvaneStateTest, ADestroyedHandlerReceivesNothing) {
  handler.reset();
  signals::forecast_changed().send(Forecast{"x", {}});
  signals::solvanestate_changed().send();
  signals::operating_state_changed().send(OperatingState::RUNNING);
  EXPECT_TRUE(nymea.calls().empty());
}

}  // namespace
}  // namespace solvane
