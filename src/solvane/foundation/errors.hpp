#pragma once
// The daemon's exception hierarchy. Every error the daemon raises derives from
// SolvaneError, so one catch site can tell our failures from library ones.
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace solvane {

struct SolvaneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ValueError : SolvaneError {
  using SolvaneError::SolvaneError;
};
// A thing's reading that no states record can be built from: a required state
// missing, a state null or of the wrong kind. `faults` names each state and
// what is wrong with it.
struct BrokenReadingError : ValueError {
  BrokenReadingError(const std::string& message, std::string faults_)
      : ValueError(message), faults(std::move(faults_)) {}
  std::string faults;
};
struct TypeError : SolvaneError {
  using SolvaneError::SolvaneError;
};
// A key or index that is not there.
struct LookupError : SolvaneError {
  using SolvaneError::SolvaneError;
};
// An always-on check failed; never compiled out.
struct AssertionFailure : SolvaneError {
  using SolvaneError::SolvaneError;
};
struct ZeroDivisionError : SolvaneError {
  using SolvaneError::SolvaneError;
};
// An operation a base class leaves to its kinds was called on a kind that
// does not provide it.
struct NotImplementedError : SolvaneError {
  using SolvaneError::SolvaneError;
};

// A registered device's thing is missing from nymea. `info` holds the device's
// thing class id, thing id and kind name when the registry raised it.
struct ThingNotFoundError : SolvaneError {
  explicit ThingNotFoundError(const std::string& message, nlohmann::ordered_json info_ = nullptr)
      : SolvaneError(message), info(std::move(info_)) {}
  nlohmann::ordered_json info;
};

struct DeviceAddedRemovedError : SolvaneError {
  using SolvaneError::SolvaneError;
};

// Any failure talking to nymea: time-out, closed connection, malformed reply,
// an error status.
struct NymeaError : SolvaneError {
  using SolvaneError::SolvaneError;
};
// The TCP connection was refused: the server is not (yet) there.
struct NymeaConnectionRefused : NymeaError {
  using NymeaError::NymeaError;
};
// The connection to nymea is gone: it broke during the call (closed,
// timed out, a reply that cannot be read), or before it, and the call was not
// sent. Nothing goes over that connection again; only a new one reaches nymea.
struct NymeaConnectionLost : NymeaError {
  using NymeaError::NymeaError;
};

struct HttpError : SolvaneError {
  using SolvaneError::SolvaneError;
};

// The user's interrupt. Deliberately outside std::exception so that no
// `catch (const std::exception&)` swallows it.
struct UserInterrupt {};

// A request to end the process with `status`, raised where library code must
// end the daemon (the EMS cleanup's time-out). Outside std::exception like
// UserInterrupt, so only main() catches it and turns it into the exit status.
struct SystemExit {
  int status = 1;
};

// Always-on assertion.
inline void check(bool condition, const char* message) {
  if (!condition) throw AssertionFailure(message);
}
inline void check(bool condition, const std::string& message) {
  if (!condition) throw AssertionFailure(message);
}

}  // namespace solvane
