/*
 * Builds chained errors and classifies them. Wrap and WithCause hold the cause behind a shared
 * pointer, FromErrno records the errno, and HasErrno follows Cause() from this error until it
 * reaches nullptr.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kiv {

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.Message();
  return WithCause(std::move(message), std::move(cause));
}

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  // The cause is held const and shared, so copies of an Error refer to one chain that cannot
  // change.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(std::string_view op, int errnum) {
  std::string message(op);
  message += ": ";
  message += std::strerror(errnum);
  Error e(std::move(message));
  e.errno_ = errnum;
  return e;
}

bool Error::HasErrno(int errnum) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ == errnum) return true;
  }
  return false;
}

bool Error::IsNotExist() const { return HasErrno(ENOENT); }

bool Error::IsCancelled() const { return Find<CancelledError>() != nullptr; }

}  // namespace kiv
