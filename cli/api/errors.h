// What can go wrong in a conversation with the server, in a form callers can classify by
// searching an error's chain: the server's own error answer (APIError) or a failed HTTP
// exchange (NetworkError). Cancellation is kiv::Context::CancelledErr().
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::api {

inline constexpr const char* kQuotaExceeded = "quota_exceeded";

// A server answer with status 400 or higher, or a retried status that never recovered.
struct APIError {
  int StatusCode = 0;
  std::string Message;
  // Machine-readable code; only ever kQuotaExceeded (a 413 with that exact error text).
  std::string Code;

  // "API error (<status>): <message>".
  std::string Text() const;
};

// The exchange itself failed: name resolution, connection, TLS, time limit, broken response.
struct NetworkError {
  int CurlCode = 0;
};

// An error whose message is the APIError's text and whose payload is the APIError.
Error ToError(APIError e);

// The first APIError in the chain, or nullptr.
const APIError* FindAPIError(const Error& err);
// An APIError with status 401 in the chain.
bool IsUnauthorized(const Error& err);
// An APIError with Code kQuotaExceeded in the chain.
bool IsQuotaExceeded(const Error& err);
// A failed HTTP exchange in the chain (the server could not be reached or did not answer).
bool IsNetwork(const Error& err);

}  // namespace kiv::api
