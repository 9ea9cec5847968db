// Exit statuses shared by every command; the tray reads them too.
#pragma once

namespace kiv::cmd {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;       // any other failure, command-line errors included
inline constexpr int kExitAuthRequired = 2;  // no stored token, or the server answered 401
inline constexpr int kExitNetwork = 3;       // the server could not be reached
inline constexpr int kExitInterrupted = 4;   // SIGINT/SIGTERM while talking to the server

}  // namespace kiv::cmd
