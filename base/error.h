// Error values with a chain of causes. Lower layers add context in front of the cause and
// never print; callers classify an error by searching its chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kiv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: <cause's message>", keeping the cause retrievable.
  static Error Wrap(std::string_view prefix, Error cause);
  // A message composed by the caller that still keeps `cause` in the chain.
  static Error WithCause(std::string message, Error cause);
  // A system error: "<op>: <strerror(errnum)>", classified by errno.
  static Error FromErrno(std::string_view op, int errnum);
  // Carries a typed value (an API error, a network failure marker...) that callers can find
  // with Find<T>() anywhere in the chain.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.payload_ = std::move(payload);
    return e;
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  int Errno() const { return errno_; }

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* p = std::any_cast<T>(&e->payload_)) return p;
    }
    return nullptr;
  }
  // True when some error in the chain is the system error `errnum`.
  bool HasErrno(int errnum) const;
  // The "file does not exist" case of any file operation in the chain.
  bool IsNotExist() const;
  bool IsCancelled() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::any payload_;
  int errno_ = 0;
};

// Markers that classify an error through Find<T>().
struct CancelledError {};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace kiv
