// The few error types of the control-server client, named for what the caller does with them.
#pragma once

#include <stdexcept>
#include <string>

namespace qm {

// A reply or a stored value of the wrong shape: a JSON value of another type than expected, or
// a required key missing. Raised unchanged to the caller; never shown as a refusal.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that carries one message for the user. Its text form, which screens show and
// classify, is "Exception: " followed by the message.
class MessageError : public std::runtime_error {
 public:
  explicit MessageError(std::string message)
      : std::runtime_error("Exception: " + message), _message(std::move(message)) {}

  const std::string& message() const noexcept { return _message; }
  std::string text() const { return what(); }

 private:
  std::string _message;
};

}  // namespace qm
