// The few kinds of error a run can end with. Every error carries its kind
// (one word for the run report), the values it was raised with, and a
// message. The driver's single handler turns any of them into the report.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wfx {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, std::vector<std::string> args, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)), args_(std::move(args)), message_(message) {}

  const std::string& kind() const noexcept { return kind_; }
  const std::vector<std::string>& args() const noexcept { return args_; }
  // The whole message. what() is a C string: it ends at the first NUL,
  // and a message that quotes a path may hold one.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string kind_;
  std::vector<std::string> args_;
  std::string message_;
};

// A required key (metadata member, channel name) is not there.
class MissingKeyError : public Error {
 public:
  explicit MissingKeyError(const std::string& key)
      : Error("MissingKey", {key}, "missing key \"" + key + "\"") {}
  MissingKeyError(const std::string& key, const std::string& message)
      : Error("MissingKey", {key}, message) {}
};

// Text that should be a number, or a value that cannot be converted.
class ConversionError : public Error {
 public:
  ConversionError(const std::string& value, const std::string& message)
      : Error("Conversion", {value}, message) {}
};

// A JSON value of the wrong type.
class TypeError : public Error {
 public:
  TypeError(const std::string& key, const std::string& message) : Error("Type", {key}, message) {}
};

// Bytes or sizes that the format does not allow (bad UTF-8, bad JSON,
// a payload that is not a whole number of sample rows, a band that does
// not fit the transform, ...).
class FormatError : public Error {
 public:
  explicit FormatError(const std::string& message) : Error("Format", {}, message) {}
  FormatError(std::vector<std::string> args, const std::string& message)
      : Error("Format", std::move(args), message) {}
};

// A fault of the tool itself or of a library it calls (an FFT that cannot
// be planned, an encoder that refuses its input, a broken invariant):
// never the recording's fault.
class InternalError : public Error {
 public:
  explicit InternalError(const std::string& message) : Error("Internal", {}, message) {}
  InternalError(std::vector<std::string> args, const std::string& message)
      : Error("Internal", std::move(args), message) {}
};

// A division by zero that would otherwise yield an infinite setting.
class DivisionByZeroError : public Error {
 public:
  explicit DivisionByZeroError(const std::string& message) : Error("DivisionByZero", {}, message) {}
};

// A system call failed on a path: carries the path and the system's message.
class IOError : public Error {
 public:
  IOError(const std::string& path, const std::string& what, int err);
  IOError(const std::string& path, const std::string& message) : Error("IO", {path}, message) {}
  // An error on `path` with its own message and the system's error number;
  // the path is moved in, not copied (it may be megabytes long).
  static IOError with_code(std::string&& path, const std::string& message, int err) {
    std::vector<std::string> args;
    args.push_back(std::move(path));
    IOError e(std::move(args), message);
    e.code_ = err;
    return e;
  }
  // The same error with `note` added to its message.
  IOError annotated(const std::string& note) const {
    IOError e(args().empty() ? std::string() : args()[0], message() + note);
    e.code_ = code_;
    return e;
  }
  int code() const noexcept { return code_; }

 private:
  IOError(std::vector<std::string> args, const std::string& message) : Error("IO", std::move(args), message) {}
  int code_ = 0;
};

// The one error a batch absorbs: an event that is not in the event table.
// `cause()` describes the lookup that failed.
class EventIDNotFoundException : public Error {
 public:
  explicit EventIDNotFoundException(std::string cause)
      : Error("EventNotFound", {cause}, "Event not found"), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

}  // namespace wfx
