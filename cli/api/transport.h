// One HTTP exchange on libcurl, without retries (Client adds those).
#pragma once

#include <chrono>
#include <optional>

#include "api/client.h"

namespace kiv::api {

// What one exchange came to. Resp is set once the answer's headers arrived; Err is set when
// something failed. Both set: the answer arrived but reading its body failed.
struct Attempt {
  std::optional<Response> Resp;
  std::optional<Error> Err;
};

// Performs `req` once within `timeout`. A cancelled context aborts it and gives the
// cancellation error; a sink or request-body error stops it and is returned as is; a failed
// exchange gives an error carrying NetworkError.
Attempt Exchange(const Context& ctx, const Request& req, std::chrono::milliseconds timeout);

}  // namespace kiv::api
