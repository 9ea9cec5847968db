/*
 * Builds and classifies server error answers: ToError turns an APIError into an Error whose
 * message is the status text and whose payload is the APIError itself, and the Is functions
 * recover it by searching the error chain.
 */
#include "api/errors.h"

#include <fmt/format.h>

namespace kiv::api {

std::string APIError::Text() const {
  return fmt::format("API error ({}): {}", StatusCode, Message);
}

Error ToError(APIError e) {
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

const APIError* FindAPIError(const Error& err) { return err.Find<APIError>(); }

bool IsUnauthorized(const Error& err) {
  const APIError* e = FindAPIError(err);
  return e != nullptr && e->StatusCode == 401;
}

bool IsQuotaExceeded(const Error& err) {
  const APIError* e = FindAPIError(err);
  return e != nullptr && e->Code == kQuotaExceeded;
}

bool IsNetwork(const Error& err) { return err.Find<NetworkError>() != nullptr; }

}  // namespace kiv::api
