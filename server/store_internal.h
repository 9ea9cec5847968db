// Details shared by the store's sources.
#pragma once

#include <cstdint>
#include <string>

#include "server/sqlite.h"
#include "server/store.h"

namespace kiv::server {

// A user row's columns, in the order readUser takes them from `first` on.
inline constexpr const char* kUserColumns = "id, email, username, created_at, updated_at";
User readUser(const Statement& s, int first = 0);

// The current UTC time with milliseconds, "2024-05-01T09:30:00.250Z".
std::string NowISO();

}  // namespace kiv::server
