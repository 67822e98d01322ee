// Errors thrown by the qiro library.
// Every error the library raises itself derives from QiroError (a std::runtime_error); the
// kind of failure is a class of its own so callers can catch exactly what they handle.
// Socket and OS failures are std::system_error, as the standard library reports them.
#pragma once

#include <stdexcept>
#include <string>

namespace qiro {

// Root of the library's own errors. Thrown directly for a runtime failure of a unit
// exchange, such as a command the unit did not acknowledge or rejected.
// The kinds below inherit it virtually so that an error may be of two kinds at once
// (a firmware-transfer timeout is both an OtaError and a TimeoutError) and still have a
// single std::runtime_error inside.
class QiroError : public std::runtime_error {
 public:
  explicit QiroError(const std::string& message) : std::runtime_error(message) {}
};

// An argument or value that cannot be used: an oversized payload, a malformed address,
// an out-of-range power, a wrong discovery magic.
class InvalidValueError : public virtual QiroError {
 public:
  explicit InvalidValueError(const std::string& message) : QiroError(message) {}
};

// A payload that is not a valid encoding of the expected message.
class DecodeError : public virtual QiroError {
 public:
  explicit DecodeError(const std::string& message) : QiroError(message) {}
};

// An exchange that did not complete within its time limit.
class TimeoutError : public virtual QiroError {
 public:
  explicit TimeoutError(const std::string& message) : QiroError(message) {}
};

}  // namespace qiro
