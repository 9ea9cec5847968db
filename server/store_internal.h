// Details shared by the store's sources.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::server {

// The current UTC time with milliseconds, "2024-05-01T09:30:00.250Z".
std::string NowISO();

}  // namespace kiv::server
