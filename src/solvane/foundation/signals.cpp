/*
 * Delivers named notifications to connected receivers, synchronously and in connection order. A
 * receiver is compared by identity, which makes connecting idempotent and lets a freshly built
 * equal receiver disconnect an earlier one. Each signal holds shared connection records; a send
 * walks a copy of that list and checks each record just before its call, so receivers may change
 * the list meanwhile. Stateful signals wrap a plain one and add the last data sent, which they
 * replay to a receiver on connecting. The registry and the shared set are created on first use and
 * never destroyed, so references to their signals stay valid.
 */
#include "solvane/foundation/signals.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"

namespace solvane {
namespace {

// Falls back to the mangled name when demangling fails, so an error message can still name the
// type; free() accepts the null pointer left in that case.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc): the ABI hands out malloc'ed memory
  return name;
}

}  // namespace

// Only the ownership count of the token matters; the char is never read.
std::shared_ptr<void> make_life_token() { return std::make_shared<char>('\0'); }

void SignalArgs::wrong_type(std::string_view item, const std::any& held,
                            const std::type_info& wanted) const {
  // An empty std::any reports its type as void, so a missing item gets its own message instead of
  // "is void".
  if (!held.has_value()) {
    throw TypeError(fmt::format("Signal {}: no {} where {} was expected", signal_name_, item,
                                type_name(wanted)));
  }
  throw TypeError(fmt::format("Signal {}: {} is {}, not {}", signal_name_, item,
                              type_name(held.type()), type_name(wanted)));
}

// --- Receiver --------------------------------------------------------------

struct Receiver::FreeFunction final : Impl {
  explicit FreeFunction(Function* function_) : function(function_) {}
  void call(const SignalArgs& args) const override { function(args); }
  bool same_as(const Impl& other) const override {
    // The cast gives null for another kind of receiver, so a function never equals a method or a
    // keyed callable.
    const auto* o = dynamic_cast<const FreeFunction*>(&other);
    return o != nullptr && o->function == function;
  }
  bool is_function() const override { return true; }
  Function* function;
};

struct Receiver::Keyed final : Impl {
  Keyed(const void* key_, std::function<Function> function_)
      : key(key_), function(std::move(function_)) {}
  void call(const SignalArgs& args) const override { function(args); }
  // std::function cannot be compared, so the key alone decides: connecting a second callable under
  // a connected key keeps the first one.
  bool same_as(const Impl& other) const override {
    const auto* o = dynamic_cast<const Keyed*>(&other);
    return o != nullptr && o->key == key;
  }
  // False for a receiver built with just a key, which connect() refuses but disconnect() can still
  // match.
  bool callable() const override { return static_cast<bool>(function); }
  const void* key;
  std::function<Function> function;
};

Receiver::Receiver(Function* function) : impl_(std::make_shared<FreeFunction>(function)) {
  check(function != nullptr, "a signal receiver needs a function");
}

Receiver::Receiver(const void* key, std::function<Function> callable, std::shared_ptr<void> life)
    : impl_(std::make_shared<Keyed>(key, std::move(callable))), life_(std::move(life)) {}

// --- Signal ----------------------------------------------------------------

// One connected receiver. Sends work on copies of the list of connections, so
// a connection that leaves is marked, not only erased.
struct Signal::Connection {
  Receiver receiver;
  std::weak_ptr<void> weak_life;    // held weakly: the token the object owns
  std::shared_ptr<void> strong_life;  // held strongly: kept alive until disconnected
  bool tied = false;                // gone once weak_life expires
  // Cleared on leaving, because the copied list of a running send may still hold this record after
  // it is erased from the signal.
  bool connected = true;

  bool alive() const { return connected && !(tied && weak_life.expired()); }
};

Signal::Signal(std::string name) : name_(std::move(name)) {}
Signal::~Signal() = default;

void Signal::prune() {
  std::erase_if(connections_, [](const std::shared_ptr<Connection>& c) {
    if (c->alive()) return false;
    c->connected = false;
    return true;
  });
}

// A receiver that is already connected keeps the hold it was first given: connecting it again with
// another `weak` does not change that.
void Signal::connect(const Receiver& receiver, bool weak) {
  check(receiver.impl_->callable(), fmt::format("Signal {}: a receiver needs a callable", name_));
  // Expired entries go first: a new object at a dead one's address must not be
  // taken for it.
  prune();
  for (const auto& c : connections_) {
    if (c->receiver.same_as(receiver)) return;
  }
  auto connection = std::make_shared<Connection>(Connection{receiver, {}, {}, false, true});
  // The stored receiver must not keep the token alive; the connection decides.
  connection->receiver.life_.reset();
  if (weak) {
    // A free function has no token and is left untied, so it stays until disconnected even when
    // connected weakly.
    if (!receiver.is_function()) {
      check(receiver.life() != nullptr,
            fmt::format("Signal {}: a weakly held receiver needs a life token", name_));
      connection->weak_life = receiver.life();
      connection->tied = true;
    }
  } else {
    // May be null: then nothing guards the object's lifetime, and only disconnect() ends the
    // calls.
    connection->strong_life = receiver.life();
  }
  connections_.push_back(std::move(connection));
}

void Signal::disconnect(const Receiver& receiver) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](const auto& c) { return c->receiver.same_as(receiver); });
  if (it == connections_.end()) return;
  (*it)->connected = false;
  connections_.erase(it);
}

// `sender` and `data` are taken by value and live until the last receiver returns, since
// SignalArgs only refers to them.
void Signal::send(std::any sender, std::any data) {
  if (connections_.empty()) return;
  const SignalArgs args(name_, sender, data);
  // With A, B and C connected, if A disconnects B and connects D, this send skips B, still calls
  // C, and leaves D for the next send.
  const std::vector<std::shared_ptr<Connection>> snapshot = connections_;
  for (const auto& c : snapshot) {
    if (!c->connected) continue;
    std::shared_ptr<void> life;
    if (c->tied) {
      // Holding the token during the call keeps an object alive when the token is its own
      // shared_ptr; a member token does not protect its object this way.
      life = c->weak_life.lock();
      if (!life) continue;
    }
    c->receiver(args);
  }
}

// The receivers returned carry no token, because connect() dropped it from the stored copy, but
// they keep their identity and so work with disconnect().
std::vector<Receiver> Signal::receivers() {
  prune();
  std::vector<Receiver> result;
  result.reserve(connections_.size());
  for (const auto& c : connections_) result.push_back(c->receiver);
  return result;
}

std::size_t Signal::receiver_count() {
  prune();
  return connections_.size();
}

Signal& signal(std::string_view name) {
  // Never destroyed: objects that outlive static destruction may still ask.
  static auto* registry = new std::map<std::string, std::unique_ptr<Signal>, std::less<>>();
  auto it = registry->find(name);
  if (it == registry->end()) {
    // Signal's constructor is private and open to this friend function, not to std::make_unique.
    // The signal's own allocation also keeps its address fixed as the map grows.
    std::unique_ptr<Signal> created(new Signal(std::string(name)));
    it = registry->emplace(std::string(name), std::move(created)).first;
  }
  return *it->second;
}

// --- StatefulSignal --------------------------------------------------------

StatefulSignal::StatefulSignal(std::string_view name) : signal_(signal(name)) {}

// The replay calls the receiver directly, so others do not see it. It also runs when the receiver
// was already connected, so connecting twice replays twice.
void StatefulSignal::connect(const Receiver& receiver, bool replay_last) {
  signal_.connect(receiver, true);
  if (!replay_last || !last_value_.has_value()) return;
  // A copy: the receiver may send on this signal and replace what is remembered.
  const std::any data = last_value_;
  const std::any sender = this;
  receiver(SignalArgs(signal_.name(), sender, data));
}

void StatefulSignal::disconnect(const Receiver& receiver) { signal_.disconnect(receiver); }

void StatefulSignal::send(std::any sender, std::any data) {
  // Copied before `data` is moved on, and remembered even when no receiver is connected, since the
  // wrapped send then returns early.
  last_value_ = data;
  signal_.send(std::move(sender), std::move(data));
}

// --- The shared signals ----------------------------------------------------

namespace signals {
namespace {

struct Shared {
  // Plain ones first, then the stateful ones, as the daemon has always made them.
  Signal& evcharging_state_changed = signal("evcharging_state_changed");
  Signal& evpluggedin_state_changed = signal("evpluggedin_state_changed");
  Signal& forecast_changed = signal("forecast_changed");
  Signal& solvanestate_changed = signal("solvanestate_changed");
  Signal& operating_state_changed = signal("operating_state_changed");
  Signal& slot_changed = signal("slot_changed");
  Signal& device_added = signal("device_added");
  Signal& device_removed = signal("device_removed");
  StatefulSignal pv_surplus_priolist_changed{"pv_surplus_priolist_changed"};
  StatefulSignal limit_priolist_changed{"limit_priolist_changed"};
  StatefulSignal default_pv_surplus_priolist_changed{"default_pv_surplus_priolist_changed"};
  StatefulSignal dev_config_pv_surplus_changed{"dev_config_pv_surplus_changed"};
  StatefulSignal default_limit_priolist_changed{"default_limit_priolist_changed"};
  StatefulSignal pv_surplus_priolist_updated{"pv_surplus_priolist_updated"};
  StatefulSignal battery_config_changed{"battery_config_changed"};
  // Must stay the last member: its initialiser takes addresses from the members above, which are
  // initialised in declaration order.
  std::vector<Signal*> all{
      &evcharging_state_changed,
      &evpluggedin_state_changed,
      &forecast_changed,
      &solvanestate_changed,
      &operating_state_changed,
      &slot_changed,
      &pv_surplus_priolist_changed.wrapped(),
      &limit_priolist_changed.wrapped(),
      &default_pv_surplus_priolist_changed.wrapped(),
      &default_limit_priolist_changed.wrapped(),
      &pv_surplus_priolist_updated.wrapped(),
      &dev_config_pv_surplus_changed.wrapped(),
      &battery_config_changed.wrapped(),
      &device_added,
      &device_removed,
  };
};

Shared& shared() {
  // Never destroyed, like the registry: remembered data must stay valid for
  // anything that sends during static destruction.
  static auto* instance = new Shared();
  return *instance;
}

}  // namespace

Signal& evcharging_state_changed() { return shared().evcharging_state_changed; }
Signal& evpluggedin_state_changed() { return shared().evpluggedin_state_changed; }
Signal& forecast_changed() { return shared().forecast_changed; }
Signal& solvanestate_changed() { return shared().solvanestate_changed; }
Signal& operating_state_changed() { return shared().operating_state_changed; }
Signal& slot_changed() { return shared().slot_changed; }
Signal& device_added() { return shared().device_added; }
Signal& device_removed() { return shared().device_removed; }

// Sending through wrapped(), or through signal() with the same name, reaches the same receivers
// but leaves the remembered data unchanged.
StatefulSignal& pv_surplus_priolist_changed() { return shared().pv_surplus_priolist_changed; }
StatefulSignal& limit_priolist_changed() { return shared().limit_priolist_changed; }
StatefulSignal& default_pv_surplus_priolist_changed() {
  return shared().default_pv_surplus_priolist_changed;
}
StatefulSignal& dev_config_pv_surplus_changed() { return shared().dev_config_pv_surplus_changed; }
StatefulSignal& default_limit_priolist_changed() {
  return shared().default_limit_priolist_changed;
}
StatefulSignal& pv_surplus_priolist_updated() { return shared().pv_surplus_priolist_updated; }
StatefulSignal& battery_config_changed() { return shared().battery_config_changed; }

const std::vector<Signal*>& all_signals() { return shared().all; }

// Counts connections, not distinct receivers: one function on two signals counts as 2. Counting
// also drops entries whose token is gone.
std::size_t all_signals_receiver_count() {
  std::size_t count = 0;
  for (Signal* s : all_signals()) count += s->receiver_count();
  return count;
}

}  // namespace signals
}  // namespace solvane
