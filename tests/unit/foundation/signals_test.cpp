#include "solvane/foundation/signals.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "support/recording_receiver.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingReceiver;
using ThingIds = std::vector<std::string>;

// Every test works on its own signal names: the registry lives for the process.
std::string unique_name(const char* base) {
  static int n = 0;
  return std::string(base) + "_" + std::to_string(++n);
}

int free_calls = 0;
void free_receiver(const SignalArgs&) { ++free_calls; }

TEST(Signals, OneSignalPerNameForTheWholeProcess) {
  const std::string name = unique_name("same");
  Signal& a = signal(name);
  EXPECT_EQ(&a, &signal(name));
  EXPECT_EQ(a.name(), name);
  EXPECT_NE(&a, &signal(unique_name("other")));

  // A stateful signal and a plain request for its name share the receivers.
  StatefulSignal stateful(name);
  RecordingReceiver r;
  r.connect(stateful);
  EXPECT_EQ(a.receiver_count(), 1u);
  a.send(nullptr, 1);
  EXPECT_EQ(r.count(), 1u);
}

TEST(Signals, SendPassesSenderAndDataToEveryReceiver) {
  Signal& s = signal(unique_name("send"));
  s.send(1, 2);  // no receivers: nothing happens
  RecordingReceiver a, b;
  a.connect(s);
  b.connect(s);
  int sender_object = 0;
  s.send(&sender_object, ThingIds{"t1", "t2"});
  ASSERT_EQ(a.count(), 1u);
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(a.calls[0].signal, s.name());
  EXPECT_EQ(a.sender_at<int*>(0), &sender_object);
  EXPECT_THAT(b.data_at<ThingIds>(0), ElementsAre("t1", "t2"));
}

TEST(Signals, SendWithoutSenderOrDataGivesNone) {
  Signal& s = signal(unique_name("slot"));
  std::optional<std::string> error;
  bool had_sender = true, had_data = true;
  RecordingReceiver r;
  r.action = [&](const SignalArgs& args) {
    had_sender = args.has_sender();
    had_data = args.has_data();
    try {
      (void)args.sender_as<int*>();
    } catch (const TypeError& e) {
      error = e.what();
    }
  };
  r.connect(s);
  s.send();
  EXPECT_FALSE(had_sender);
  EXPECT_FALSE(had_data);
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr(s.name()));
}

TEST(Signals, TypedAccessRejectsAnotherType) {
  Signal& s = signal(unique_name("typed"));
  std::optional<std::string> error;
  const ThingIds* ids = nullptr;
  RecordingReceiver r;
  r.action = [&](const SignalArgs& args) {
    ids = args.data_if<ThingIds>();
    EXPECT_EQ(args.data_if<int>(), nullptr);
    try {
      (void)args.data_as<int>();
    } catch (const TypeError& e) {
      error = e.what();
    }
  };
  r.connect(s);
  s.send({}, ThingIds{"t1"});
  EXPECT_NE(ids, nullptr);
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr(s.name()));
  EXPECT_THAT(*error, HasSubstr("int"));
}

TEST(Signals, SameReceiverConnectsOnce) {
  Signal& s = signal(unique_name("once"));
  RecordingReceiver r;
  r.connect(s);
  r.connect(s);
  r.connect(s, /*weak=*/false);
  EXPECT_EQ(s.receiver_count(), 1u);
  s.send();
  EXPECT_EQ(r.count(), 1u);

  r.disconnect(s);
  EXPECT_EQ(s.receiver_count(), 0u);
  r.disconnect(s);  // not connected: ignored
  s.send();
  EXPECT_EQ(r.count(), 1u);

  // Free functions and keyed callables: identity by function and by key.
  free_calls = 0;
  int hits = 0;
  const int key1 = 0, key2 = 0;
  s.connect(&free_receiver);
  s.connect(&free_receiver);
  s.connect(Receiver(&key1, [&](const SignalArgs&) { ++hits; }), false);
  s.connect(Receiver(&key1, [&](const SignalArgs&) { hits += 100; }), false);
  s.connect(Receiver(&key2, [&](const SignalArgs&) { ++hits; }), false);
  EXPECT_EQ(s.receiver_count(), 3u);
  s.send();
  EXPECT_EQ(free_calls, 1);
  EXPECT_EQ(hits, 2);
  s.disconnect(&free_receiver);
  s.disconnect(Receiver(&key1, nullptr));  // by key alone
  EXPECT_EQ(s.receiver_count(), 1u);
  EXPECT_THROW(s.connect(Receiver(&key1, nullptr), false), AssertionFailure);
  s.disconnect(Receiver(&key2, nullptr));
}

TEST(Signals, WeakReceiverLeavesWhenItsObjectDies) {
  Signal& s = signal(unique_name("weak"));
  auto dying = std::make_unique<RecordingReceiver>();
  RecordingReceiver staying;
  dying->connect(s);
  staying.connect(s);
  EXPECT_EQ(s.receiver_count(), 2u);
  dying.reset();
  EXPECT_EQ(s.receiver_count(), 1u);
  EXPECT_EQ(s.receivers().size(), 1u);
  s.send();  // would touch freed memory if the dead receiver were called
  EXPECT_EQ(staying.count(), 1u);
}

// An object whose own shared_ptr serves as its life token.
struct SharedListener : std::enable_shared_from_this<SharedListener> {
  int calls = 0;
  void on_signal(const SignalArgs&) { ++calls; }
  Receiver receiver() { return {this, &SharedListener::on_signal, shared_from_this()}; }
};

TEST(Signals, StrongReceiverStaysUntilDisconnected) {
  Signal& s = signal(unique_name("strong"));
  auto listener = std::make_shared<SharedListener>();
  std::weak_ptr<SharedListener> watch = listener;
  s.connect(listener->receiver(), /*weak=*/false);
  listener.reset();  // the signal holds it now
  ASSERT_FALSE(watch.expired());
  s.send();
  EXPECT_EQ(watch.lock()->calls, 1);
  EXPECT_EQ(s.receiver_count(), 1u);
  s.disconnect({watch.lock().get(), &SharedListener::on_signal});
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(s.receiver_count(), 0u);

  // Held weakly, the same object goes as soon as its owner lets go.
  listener = std::make_shared<SharedListener>();
  s.connect(listener->receiver());
  listener.reset();
  EXPECT_EQ(s.receiver_count(), 0u);
}

TEST(Signals, WeakMethodNeedsALifeToken) {
  Signal& s = signal(unique_name("token"));
  RecordingReceiver r;
  EXPECT_THROW(s.connect(Receiver(&r, &RecordingReceiver::on_signal)), AssertionFailure);
  EXPECT_EQ(s.receiver_count(), 0u);
  s.connect(Receiver(&r, &RecordingReceiver::on_signal), /*weak=*/false);
  s.send();
  EXPECT_EQ(r.count(), 1u);
  s.disconnect(Receiver(&r, &RecordingReceiver::on_signal));
}

TEST(Signals, ObjectWithANewTokenIsNotTakenForItsDeadPredecessor) {
  // A new object at a dead one's address: the stale entry must not swallow
  // the new connection.
  Signal& s = signal(unique_name("reuse"));
  RecordingReceiver r;
  r.connect(s);
  r.life = make_life_token();  // the old token dies, as with a destroyed object
  r.connect(s);
  EXPECT_EQ(s.receiver_count(), 1u);
  s.send();
  EXPECT_EQ(r.count(), 1u);
}

struct Base {
  int calls = 0;
  void on_signal(const SignalArgs&) { ++calls; }
};
struct Derived : Base {
  std::shared_ptr<void> life = make_life_token();
};

TEST(Signals, MethodOfABaseClassThroughADerivedObject) {
  Signal& s = signal(unique_name("base"));
  Derived d;
  s.connect({&d, &Base::on_signal, d.life});
  s.connect({static_cast<Base*>(&d), &Base::on_signal, d.life});
  EXPECT_EQ(s.receiver_count(), 1u);
  s.send();
  EXPECT_EQ(d.calls, 1);
}

TEST(Signals, ExceptionFromAReceiverEndsTheSendAndReachesTheSender) {
  Signal& s = signal(unique_name("raise"));
  RecordingReceiver first, second;
  first.action = [](const SignalArgs&) { throw DeviceAddedRemovedError("restart"); };
  first.connect(s);
  second.connect(s);
  EXPECT_THROW(s.send(), DeviceAddedRemovedError);
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
  EXPECT_EQ(s.receiver_count(), 2u);
}

TEST(Signals, ReceiversMayChangeTheSignalDuringASend) {
  Signal& s = signal(unique_name("reentrant"));
  Signal& other = signal(unique_name("nested"));
  RecordingReceiver a, b, late, nested;
  auto doomed = std::make_unique<RecordingReceiver>();
  nested.connect(other);

  int depth = 0;
  a.action = [&](const SignalArgs&) {
    if (depth++ > 0) return;
    a.disconnect(s);        // itself
    b.disconnect(s);        // one not yet called
    doomed.reset();         // one whose object dies
    late.connect(s);        // one that joins
    other.send(&a, 7);      // a nested send on another signal
    s.send(&a, 8);          // and on this one
  };
  a.connect(s);
  b.connect(s);
  doomed->connect(s);
  late.action = [&](const SignalArgs& args) { EXPECT_EQ(s.receiver_count(), 1u) << args.signal_name(); };

  s.send(nullptr, 1);
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(b.count(), 0u);  // left before its turn: skipped
  ASSERT_EQ(nested.count(), 1u);
  EXPECT_EQ(nested.data_at<int>(0), 7);
  // The joiner is not in the outer send's snapshot; it got the nested send only.
  ASSERT_EQ(late.count(), 1u);
  EXPECT_EQ(late.data_at<int>(0), 8);

  s.send(nullptr, 2);
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(late.count(), 2u);
  EXPECT_EQ(s.receiver_count(), 1u);
}

TEST(Signals, LeavingOrJoiningDuringASendHidesNoOtherReceiver) {
  Signal& s = signal(unique_name("shift"));
  RecordingReceiver leaver, next, joiner;
  leaver.action = [&](const SignalArgs&) {
    leaver.disconnect(s);
    joiner.connect(s);
  };
  leaver.connect(s);
  next.connect(s);
  s.send();
  EXPECT_EQ(next.count(), 1u);    // still called after the one before it left
  EXPECT_EQ(joiner.count(), 0u);  // joined after the send started
  s.send();
  EXPECT_EQ(leaver.count(), 1u);
  EXPECT_EQ(next.count(), 2u);
  EXPECT_EQ(joiner.count(), 1u);
}

TEST(Signals, ReceiverCleaningUpInsideTheSendSeesTheCountFall) {
  // The EMS cleanup runs inside a device_removed send and waits for 0.
  Signal& removed = signal(unique_name("removed"));
  Signal& added = signal(unique_name("added"));
  RecordingReceiver ems;
  std::size_t seen = 99;
  ems.action = [&](const SignalArgs&) {
    ems.disconnect(removed);
    ems.disconnect(added);
    seen = removed.receiver_count() + added.receiver_count();
  };
  ems.connect(removed);
  ems.connect(added);
  removed.send(nullptr, ThingIds{"t"});
  EXPECT_EQ(seen, 0u);
}

TEST(StatefulSignals, ReplaysTheLastDataToANewReceiver) {
  StatefulSignal s(unique_name("stateful"));
  RecordingReceiver early;
  early.connect(s);  // never sent: nothing to replay
  EXPECT_EQ(early.count(), 0u);

  int handler = 0;
  s.send(&handler, ThingIds{"x"});
  EXPECT_EQ(early.count(), 1u);
  EXPECT_EQ(early.sender_at<int*>(0), &handler);

  RecordingReceiver replayed, silent;
  replayed.connect(s);
  silent.connect(s, /*replay_last=*/false);
  ASSERT_EQ(replayed.count(), 1u);
  EXPECT_EQ(replayed.sender_at<StatefulSignal*>(0), &s);
  EXPECT_THAT(replayed.data_at<ThingIds>(0), ElementsAre("x"));
  EXPECT_EQ(silent.count(), 0u);
  EXPECT_EQ(early.count(), 1u);  // the replay goes to the new receiver only

  s.send(&handler, ThingIds{"y"});
  EXPECT_EQ(replayed.count(), 2u);
  EXPECT_EQ(silent.count(), 1u);
  EXPECT_EQ(s.receiver_count(), 3u);
  EXPECT_EQ(s.receivers().size(), 3u);
}

TEST(StatefulSignals, NothingIsReplayedAfterASendOfNone) {
  StatefulSignal s(unique_name("none"));
  s.send(nullptr, 5);
  s.send(nullptr, {});
  RecordingReceiver r;
  r.connect(s);
  EXPECT_EQ(r.count(), 0u);
}

TEST(StatefulSignals, DataIsRememberedWithoutReceiversAndWhenAReceiverFails) {
  StatefulSignal s(unique_name("remember"));
  s.send(nullptr, 1);
  EXPECT_EQ(std::any_cast<int>(s.last_value()), 1);

  RecordingReceiver failing;
  failing.action = [](const SignalArgs&) { throw std::runtime_error("receiver failed"); };
  // A receiver failing in the replay stays connected; the error reaches connect's caller.
  EXPECT_THROW(failing.connect(s), std::runtime_error);
  EXPECT_EQ(s.receiver_count(), 1u);

  EXPECT_THROW(s.send(nullptr, 2), std::runtime_error);
  EXPECT_EQ(std::any_cast<int>(s.last_value()), 2);
  s.disconnect(failing.receiver());
  EXPECT_EQ(s.receiver_count(), 0u);
}

TEST(StatefulSignals, ReceiverSendingDuringItsReplayGetsTheOldData) {
  // The power-flow manager sends on another stateful signal while its replay
  // runs; a receiver that re-sends on the same one must not disturb the replay.
  StatefulSignal s(unique_name("resend"));
  s.send(nullptr, 1);
  RecordingReceiver r;
  r.action = [&](const SignalArgs& args) {
    if (args.data_as<int>() == 1) s.send(&r, 2);
  };
  r.connect(s);
  ASSERT_EQ(r.count(), 2u);
  EXPECT_EQ(r.data_at<int>(0), 1);
  EXPECT_EQ(r.data_at<int>(1), 2);
  EXPECT_EQ(std::any_cast<int>(s.last_value()), 2);
}

TEST(SharedSignals, AllSignalsListsTheFifteenAndCountsTheirReceivers) {
  std::vector<std::string> names;
  for (const Signal* s : signals::all_signals()) names.push_back(s->name());
  EXPECT_THAT(names,
              ElementsAre("evcharging_state_changed", "evpluggedin_state_changed",
                          "forecast_changed", "solvanestate_changed", "operating_state_changed",
                          "slot_changed", "pv_surplus_priolist_changed", "limit_priolist_changed",
                          "default_pv_surplus_priolist_changed", "default_limit_priolist_changed",
                          "pv_surplus_priolist_updated", "dev_config_pv_surplus_changed",
                          "battery_config_changed", "device_added", "device_removed"));
  EXPECT_EQ(&signals::device_added(), &signal("device_added"));
  EXPECT_EQ(&signals::battery_config_changed().wrapped(), &signal("battery_config_changed"));

  const std::size_t before = signals::all_signals_receiver_count();
  {
    RecordingReceiver handler, manager;
    handler.connect(signals::device_removed());
    handler.connect(signals::device_added());
    manager.connect(signals::pv_surplus_priolist_updated(), /*replay_last=*/false);
    EXPECT_EQ(signals::all_signals_receiver_count(), before + 3);
    handler.disconnect(signals::device_added());
    EXPECT_EQ(signals::all_signals_receiver_count(), before + 2);
  }
  // The rest leave with their objects.
  EXPECT_EQ(signals::all_signals_receiver_count(), before);
}

}  // namespace
}  // namespace solvane
