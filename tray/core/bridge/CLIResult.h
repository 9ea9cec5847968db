// What a finished run of kiv yields, and the two readers that pick the sign-in result and the
// error message out of its output.
#pragma once

#include <QString>
#include <expected>
#include <optional>

namespace kiv::tray {

// Everything one finished run printed, and its exit status. Output that is not valid UTF-8
// reads as an empty text.
struct CLIAuthResult {
  QString standardOutput;
  QString standardError;
  qint32 exitCode = 0;

  // The CLI's own error text: the first usable "error" event, else the trimmed standard error;
  // nothing when both are empty.
  std::optional<QString> errorMessage() const;

  bool operator==(const CLIAuthResult&) const = default;
};

// kiv could not be started (not found, not executable, ...).
struct CLILaunchError {
  QString message;
  bool operator==(const CLILaunchError&) const = default;
};

// A one-shot run: the result, or why kiv did not start.
using CLIRunOutcome = std::expected<CLIAuthResult, CLILaunchError>;

// The message of the first "error" event whose "error" is a non-empty text.
std::optional<QString> findErrorMessage(const QString& output);

// The first "auth" event that carries the texts "authState" and "email". An empty "username"
// counts as none.
struct AuthEvent {
  QString authState;
  QString email;
  std::optional<QString> username;
  bool operator==(const AuthEvent&) const = default;
};
std::optional<AuthEvent> parseAuthEvent(const QString& output);

}  // namespace kiv::tray
