/*
 * Reads kiv's line-by-line JSON output through the EventJson helpers. Error text comes from
 * "error" events, with standard error as a fallback. The sign-in state comes from the first
 * complete "auth" event.
 */
#include "bridge/CLIResult.h"

#include "bridge/EventJson.h"

namespace kiv::tray {

std::optional<QString> CLIAuthResult::errorMessage() const {
  // An event message wins even when standard error also has text. Only when no event yields one is
  // standard error used, trimmed, and whitespace alone counts as nothing.
  if (auto message = findErrorMessage(standardOutput)) return message;
  QString trimmed = standardError.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

std::optional<QString> findErrorMessage(const QString& output) {
  for (const QJsonObject& event : jsonObjectLines(output)) {
    if (textField(event, QStringLiteral("type")) != QStringLiteral("error")) continue;
    auto message = textField(event, QStringLiteral("error"));
    if (message && !message->isEmpty()) return message;
  }
  return std::nullopt;
}

std::optional<AuthEvent> parseAuthEvent(const QString& output) {
  for (const QJsonObject& event : jsonObjectLines(output)) {
    if (textField(event, QStringLiteral("type")) != QStringLiteral("auth")) continue;
    auto state = textField(event, QStringLiteral("authState"));
    auto email = textField(event, QStringLiteral("email"));
    if (!state || !email) continue;
    auto username = textField(event, QStringLiteral("username"));
    if (username && username->isEmpty()) username.reset();
    return AuthEvent{*state, *email, username};
  }
  return std::nullopt;
}

}  // namespace kiv::tray
