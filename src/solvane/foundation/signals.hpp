#pragma once
// Process-wide named signals.
//
// A component announces a change with `signal(name).send(sender, data)`;
// every receiver connected to that signal runs at once, inside the send, on
// the calling thread. Signals live for the whole process: `signal(name)`
// returns the same object for a name every time. Everything here runs on the
// main loop's thread; nothing is locked.
//
// What a send carries (SignalArgs)
//   sender  std::any; empty = no sender. Objects send a pointer to the class
//           that holds the sending code, e.g. devices `BaseDevice*`, the
//           configuration handler `TarvellEnergyConfigHandler*`; a
//           StatefulSignal's replay sends `StatefulSignal*`. Some signals send
//           a value as sender (the EMS relays: the new `bool`; forecast_changed:
//           the Forecast record).
//   data    std::any; empty = none. The one named data item of the send:
//           `data` of the shared signals, `value` of a device's
//           "<state>_changed" signal (the typed value of the state's kind:
//           bool, StateInt, double, std::string or StateJson).
// Receivers read them typed with `sender_as<T>()` / `data_as<T>()`, which
// throw TypeError naming the signal when the item is missing or of another
// type, or test with `sender_if<T>()` / `data_if<T>()`. The exact type stored
// is the one sent (std::any does not convert derived to base pointers).
//
// Receivers
//   A receiver is a callable plus an identity:
//     Receiver{object, &Class::method, life}   a method of an object
//     Receiver{&function}                      a free function
//     Receiver{key, callable, life}            any callable; `key` is its identity
//   The same method of the same object (or the same function, or the same key)
//   is one receiver: connecting it again adds nothing, disconnecting it once
//   removes it.
//
//   `life` is the life token the receiving object owns (a member made by
//   make_life_token(), or the object's own shared_ptr). Held weakly (the
//   default), the signal keeps only a weak reference to the token: once the
//   token is gone the receiver has left the signal — no further calls, not
//   counted. A weakly held method or callable receiver must come with a token.
//   Declare a member token last, so that it goes first when the object dies.
//   Held strongly (`weak` false), the signal keeps the token alive and calls
//   the receiver until it is disconnected; whoever connects a method strongly
//   without a token must disconnect it before the object dies.
//
// Sends
//   A send calls the receivers connected when it started (in connection order)
//   and skips those that left meanwhile (disconnected or token gone).
//   Receivers may connect, disconnect and send — on this signal too — while a
//   send runs. An exception from a receiver ends the send and reaches the
//   sender.
#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace solvane {

// A fresh life token for an object that receives signals weakly.
std::shared_ptr<void> make_life_token();

// The sender and the data item of one send, as a receiver sees them. Valid
// only during the call; copy out what must outlive it.
class SignalArgs {
 public:
  SignalArgs(std::string_view signal_name, const std::any& sender, const std::any& data)
      : signal_name_(signal_name), sender_(sender), data_(data) {}

  std::string_view signal_name() const { return signal_name_; }
  const std::any& sender() const { return sender_; }
  const std::any& data() const { return data_; }
  bool has_sender() const { return sender_.has_value(); }
  bool has_data() const { return data_.has_value(); }

  template <typename T>
  const T* sender_if() const {
    return std::any_cast<T>(&sender_);
  }
  template <typename T>
  const T* data_if() const {
    return std::any_cast<T>(&data_);
  }
  // TypeError when the item is missing or holds another type.
  template <typename T>
  const T& sender_as() const {
    if (const T* item = sender_if<T>()) return *item;
    wrong_type("sender", sender_, typeid(T));
  }
  template <typename T>
  const T& data_as() const {
    if (const T* item = data_if<T>()) return *item;
    wrong_type("data", data_, typeid(T));
  }

 private:
  [[noreturn]] void wrong_type(std::string_view item, const std::any& held,
                               const std::type_info& wanted) const;

  std::string_view signal_name_;
  const std::any& sender_;
  const std::any& data_;
};

// One receiver: what to call and who it is.
class Receiver {
 public:
  using Function = void(const SignalArgs&);

  // `object` may be of a class derived from the method's class.
  template <typename O, typename C>
    requires std::is_convertible_v<O*, C*>
  Receiver(O* object, void (C::*method)(const SignalArgs&), std::shared_ptr<void> life = nullptr)
      : impl_(std::make_shared<Method<C>>(static_cast<C*>(object), method)), life_(std::move(life)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): `connect(&function)` reads best.
  Receiver(Function* function);
  // An empty `callable` serves to disconnect by key; it cannot be connected.
  Receiver(const void* key, std::function<Function> callable, std::shared_ptr<void> life = nullptr);

  void operator()(const SignalArgs& args) const { impl_->call(args); }
  // Same method of the same object, same function, or same key.
  bool same_as(const Receiver& other) const { return impl_->same_as(*other.impl_); }
  const std::shared_ptr<void>& life() const { return life_; }
  // Free functions live as long as the process: they need no token.
  bool is_function() const { return impl_->is_function(); }

 private:
  struct Impl {
    virtual ~Impl() = default;
    virtual void call(const SignalArgs& args) const = 0;
    virtual bool same_as(const Impl& other) const = 0;
    virtual bool is_function() const { return false; }
    virtual bool callable() const { return true; }
  };
  template <typename C>
  struct Method final : Impl {
    Method(C* object_, void (C::*method_)(const SignalArgs&)) : object(object_), method(method_) {}
    void call(const SignalArgs& args) const override { (object->*method)(args); }
    bool same_as(const Impl& other) const override {
      const auto* o = dynamic_cast<const Method*>(&other);
      return o != nullptr && o->object == object && o->method == method;
    }
    C* object;
    void (C::*method)(const SignalArgs&);
  };
  struct FreeFunction;
  struct Keyed;
  friend class Signal;

  std::shared_ptr<const Impl> impl_;
  std::shared_ptr<void> life_;
};

class Signal {
 public:
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  const std::string& name() const { return name_; }

  // Adds the receiver (nothing when it is already connected). `weak` true
  // needs a life token unless the receiver is a free function
  // (AssertionFailure otherwise).
  void connect(const Receiver& receiver, bool weak = true);
  // Removes the receiver; one that is not connected is ignored.
  void disconnect(const Receiver& receiver);
  // Calls every connected receiver with the sender and the data item.
  void send(std::any sender = {}, std::any data = {});

  // The receivers connected now; weakly held ones whose token is gone are not
  // among them.
  std::vector<Receiver> receivers();
  std::size_t receiver_count();

 private:
  friend Signal& signal(std::string_view name);
  explicit Signal(std::string name);

  struct Connection;
  void prune();

  std::string name_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

// The process-wide signal of that name, created on first request.
Signal& signal(std::string_view name);

// A signal that stands for a current state: remembers the data of its last
// send and hands it to receivers that connect later.
class StatefulSignal {
 public:
  explicit StatefulSignal(std::string_view name);
  StatefulSignal(const StatefulSignal&) = delete;
  StatefulSignal& operator=(const StatefulSignal&) = delete;

  const std::string& name() const { return signal_.name(); }

  // Connects the receiver, held weakly; then, with `replay_last` and
  // remembered data, calls it at once (this receiver only) with this
  // StatefulSignal (`StatefulSignal*`) as sender and the remembered data. A
  // receiver that throws during the replay stays connected.
  void connect(const Receiver& receiver, bool replay_last = true);
  void disconnect(const Receiver& receiver);
  // Remembers `data` (before any receiver runs; an empty one clears what is
  // remembered), then sends it on the wrapped signal.
  void send(std::any sender, std::any data);

  std::vector<Receiver> receivers() { return signal_.receivers(); }
  std::size_t receiver_count() { return signal_.receiver_count(); }
  // The process-wide signal it wraps; it holds the receivers.
  Signal& wrapped() { return signal_; }
  const std::any& last_value() const { return last_value_; }

 private:
  Signal& signal_;
  std::any last_value_;
};

// The signals the daemon's components share. Data types, as sent:
//   device_added, device_removed              std::vector<std::string> (thing ids)
//   limit_priolist_changed,
//   default_limit_priolist_changed            std::vector<std::string> (thing ids)
//   pv_surplus_priolist_changed               std::pair<Priolist, Priolist>
//                                             (default list, current list)
//   pv_surplus_priolist_updated               Priolist (the merged list)
//   dev_config_pv_surplus_changed             DevConfigPvSurplus
//   battery_config_changed                    BatteryConfiguration
//   the others                                no data
namespace signals {

Signal& evcharging_state_changed();
Signal& evpluggedin_state_changed();
Signal& forecast_changed();
Signal& solvanestate_changed();
Signal& operating_state_changed();
Signal& slot_changed();
Signal& device_added();
Signal& device_removed();

StatefulSignal& pv_surplus_priolist_changed();
StatefulSignal& limit_priolist_changed();
StatefulSignal& default_pv_surplus_priolist_changed();
StatefulSignal& dev_config_pv_surplus_changed();
StatefulSignal& default_limit_priolist_changed();
StatefulSignal& pv_surplus_priolist_updated();
StatefulSignal& battery_config_changed();

// The fifteen signals above in the documented order (for a StatefulSignal:
// the signal it wraps, which holds its receivers).
const std::vector<Signal*>& all_signals();
// Receivers still connected over all_signals(); the EMS cleanup waits for 0.
std::size_t all_signals_receiver_count();

}  // namespace signals
}  // namespace solvane
