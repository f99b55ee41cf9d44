#pragma once
// A signal receiver for tests: records every call it gets (signal name, sender
// and data) and owns a life token, so tests can destroy it to see it leave.
#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "solvane/foundation/signals.hpp"

namespace solvane::testing {

class RecordingReceiver {
 public:
  struct Call {
    std::string signal;
    std::any sender;
    std::any data;
  };

  // Runs inside each call after it was recorded (to throw, send, connect ...).
  std::function<void(const SignalArgs&)> action;

  void on_signal(const SignalArgs& args) {
    calls.push_back({std::string(args.signal_name()), args.sender(), args.data()});
    if (action) action(args);
  }

  Receiver receiver() { return Receiver(this, &RecordingReceiver::on_signal, life); }

  void connect(Signal& s, bool weak = true) { s.connect(receiver(), weak); }
  void connect(StatefulSignal& s, bool replay_last = true) { s.connect(receiver(), replay_last); }
  void disconnect(Signal& s) { s.disconnect(receiver()); }
  void disconnect(StatefulSignal& s) { s.disconnect(receiver()); }

  std::size_t count() const { return calls.size(); }
  template <typename T>
  const T& data_at(std::size_t i) const {
    return std::any_cast<const T&>(calls.at(i).data);
  }
  template <typename T>
  const T& sender_at(std::size_t i) const {
    return std::any_cast<const T&>(calls.at(i).sender);
  }

  std::vector<Call> calls;
  std::shared_ptr<void> life = make_life_token();
};

}  // namespace solvane::testing
