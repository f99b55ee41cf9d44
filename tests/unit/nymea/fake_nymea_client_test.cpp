// The fake stands in for nymea in most unit tests, so its few behaviours that
// tests rely on (nymea-like writes, failure injection, call records) are pinned here.
#include "support/fake_nymea_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "support/read_records.hpp"

namespace solvane::testing {
namespace {

using Json = NymeaClient::Json;
using ::testing::ElementsAre;

// Each test gets a fresh fake with one battery. Its class declares two states but only
// currentPower is given a value, so s-soc has a name and no reading.
class FakeNymeaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.add_thing_class("c-bat", {"battery", "energystorage"},
                         Json::array({{{"id", "s-power"}, {"name", "currentPower"}},
                                      {{"id", "s-soc"}, {"name", "batteryLevel"}}}));
    fake.add_thing("t-bat", "c-bat", "Battery");
    fake.set_state("t-bat", "currentPower", 200.0);
  }
  FakeNymeaClient fake;
};

TEST_F(FakeNymeaClientTest, TablesAnswerInNymeaShapes) {
  EXPECT_EQ(fake.get_thing_classes()["c-bat"]["interfaces"], Json::array({"battery", "energystorage"}));
  EXPECT_EQ(things_of(fake)[0]["thingClassId"], "c-bat");
  EXPECT_EQ(fake.read_state_types("c-bat").name_for("s-soc"), "batteryLevel");
  EXPECT_THROW(fake.read_state_types("unknown").name_for("s-soc"), LookupError);
  // States without a value are left out of the list rather than reported as null, so one entry
  // comes back for two declared states.
  EXPECT_EQ(state_vals_of(fake, "t-bat"),
            Json::array({{{"stateTypeId", "s-power"}, {"value", 200.0}, {"filter", "StateValueFilterNone"}}}));
  EXPECT_THROW(state_vals_of(fake, "no-such-thing"), NymeaError);
  EXPECT_EQ(fake.get_grid_support_thing_id(), std::nullopt);
  // The reply is stored under the method's name and replaces the built-in answer, here the empty
  // optional checked just above.
  fake.set_reply("get_grid_support_thing_id", "t-grid");
  EXPECT_EQ(fake.get_grid_support_thing_id(), "t-grid");
  EXPECT_EQ(fake.get_heating_configs(), (Json{{"heatingConfigurations", Json::array()}}));
  EXPECT_EQ(fake.get_datasource_plugins(), Json::object());
}

TEST_F(FakeNymeaClientTest, ActionsChangeTheNextPollUnlessRefused) {
  fake.execute_action("t-bat", "s-power", -500.0);
  EXPECT_EQ(fake.state("t-bat", "currentPower"), -500.0);
  // With applying off, an action neither throws nor changes the state, as with a device that
  // accepts a command and does not follow it. The call is still recorded, at index 1.
  fake.set_apply_actions(false);
  fake.execute_action("t-bat", "s-power", 42.0);
  EXPECT_EQ(fake.state("t-bat", "currentPower"), -500.0);
  ASSERT_EQ(fake.calls_named("execute_action").size(), 2u);
  EXPECT_EQ(fake.calls_named("execute_action")[1].args,
            (Json{{"thing_id", "t-bat"}, {"state_type_id", "s-power"}, {"value", 42.0}}));
  // A state name the class does not declare is a mistake in the test's setup and surfaces as
  // std::logic_error.
  EXPECT_THROW(fake.set_state("t-bat", "noSuchState", 1), std::logic_error);
}

TEST_F(FakeNymeaClientTest, WritesReplaceRecordsByTheirThingId) {
  // Three writes leave two records: the third names b1 again, so it replaces the first in its old
  // place, and list[0] turns true.
  fake.set_battery_config({{"batteryConfiguration", {{"batteryThingId", "b1"}, {"controllableLocalSystem", false}}}});
  fake.set_battery_config({{"batteryConfiguration", {{"batteryThingId", "b2"}, {"controllableLocalSystem", false}}}});
  fake.set_battery_config({{"batteryConfiguration", {{"batteryThingId", "b1"}, {"controllableLocalSystem", true}}}});
  const auto list = fake.get_battery_configs()["batteryConfigurations"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["controllableLocalSystem"], true);
  // This configuration carries no thing id, so the second write replaces the single record and
  // only the value 2 remains.
  fake.set_ems_config({{"emsConfiguration", {{"a", 1}}}});
  fake.set_ems_config({{"emsConfiguration", {{"a", 2}}}});
  EXPECT_EQ(fake.get_ems_config(), (Json{{"emsConfigurations", Json::array({{{"a", 2}}})}}));
  // A write without its record key is refused as nymea does.
  EXPECT_THROW(fake.set_solvane_state({{"solvanestate", Json::object()}}), NymeaError);
}

TEST_F(FakeNymeaClientTest, InjectedFailuresFireWhereAndAsOftenAsAsked) {
  // The failure waits for its own method: get_thing_classes passes without using it up, the first
  // read_things throws, and the second works again.
  fake.fail_next("read_things", NymeaConnectionRefused("refused"));
  EXPECT_NO_THROW(fake.get_thing_classes());
  EXPECT_THROW(things_of(fake), NymeaConnectionRefused);
  EXPECT_NO_THROW(things_of(fake));

  // Counting starts here, not at the start of the test. Three calls have already been made, yet
  // the failure hits the second call from now, get_phase_limit, and is then spent.
  fake.fail_on_call(2, NymeaError("second"));
  EXPECT_NO_THROW(fake.get_root_meter());
  EXPECT_THROW(fake.get_phase_limit(), NymeaError);
  EXPECT_NO_THROW(fake.get_phase_limit());

  // Unlike the two injections above, this one is not used up and hits different methods until
  // clear_failures() lifts it.
  fake.fail_always("", NymeaError("down"));
  EXPECT_THROW(fake.handshake(), NymeaError);
  EXPECT_THROW(fake.get_pv_configs(), NymeaError);
  fake.clear_failures();
  EXPECT_NO_THROW(fake.get_pv_configs());

  // Failed calls are recorded too.
  EXPECT_THAT(fake.call_names(),
              ElementsAre("get_thing_classes", "read_things", "read_things", "get_root_meter", "get_phase_limit",
                          "get_phase_limit", "handshake", "get_pv_configs", "get_pv_configs"));
}

}  // namespace
}  // namespace solvane::testing
