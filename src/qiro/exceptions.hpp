// Errors thrown by the qiro library.
// Every error the library raises itself derives from QiroError (a std::runtime_error); the
// kind of failure is a class of its own so callers can catch exactly what they handle.
// Socket and OS failures are std::system_error, as the standard library reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// ---- Firmware transfer -----------------------------------------------------------------
// Every failure of a firmware transfer carries the stage it happened in: "PRECHECK" (tests
// before anything is sent), "BEGIN", "CHUNK" or "FINISH".
class OtaError : public virtual QiroError {
 public:
  explicit OtaError(const std::string& message) : QiroError(message) {}
};

// The unit answered a transfer step with a failing OtaStatusCode.
class OtaStatusError : public OtaError {
 public:
  OtaStatusError(const std::string& message, int status_code, std::string stage,
                 std::optional<std::uint32_t> offset = std::nullopt)
      : QiroError(message),
        OtaError(message),
        status_code(status_code),
        stage(std::move(stage)),
        offset(offset) {}

  // The OtaStatusCode name of status_code, or "OTA_STATUS_<code>" for a value it lacks.
  std::string status_name() const;

  int status_code;
  std::string stage;
  std::optional<std::uint32_t> offset;
};

// The unit did not answer a transfer step within its wait.
class OtaTimeoutError : public OtaError, public TimeoutError {
 public:
  explicit OtaTimeoutError(const std::string& message, std::string stage,
                           std::optional<std::uint32_t> offset = std::nullopt)
      : QiroError(message),
        OtaError(message),
        TimeoutError(message),
        stage(std::move(stage)),
        offset(offset) {}

  std::string stage;
  std::optional<std::uint32_t> offset;
};

// The image was built for another model than the unit's.
class OtaModelMismatchError : public OtaError {
 public:
  explicit OtaModelMismatchError(const std::string& message, std::string stage = "PRECHECK")
      : QiroError(message), OtaError(message), stage(std::move(stage)) {}

  std::string stage;
};

// The image data cannot be a firmware image: empty, or an HTML page.
class OtaFormatError : public OtaError, public InvalidValueError {
 public:
  explicit OtaFormatError(const std::string& message, std::string stage = "PRECHECK")
      : QiroError(message),
        OtaError(message),
        InvalidValueError(message),
        stage(std::move(stage)) {}

  std::string stage;
};

}  // namespace qiro
