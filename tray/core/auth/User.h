// The tray's user record and sign-in state. The record mirrors the server's user (same fields
// and JSON keys); the tray itself fills only the address and the user name.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace kiv::tray {

struct User {
  QString id;
  QString email;
  std::optional<QString> username;
  std::optional<QString> displayName;  // "display_name"
  std::optional<QString> bio;
  QStringList links;
  std::optional<QString> avatarFileId;  // "avatar_file_id"
  QString createdAt;                    // "created_at"
  QString updatedAt;                    // "updated_at"

  bool operator==(const User&) const = default;
};

// Optional fields are written only when present.
QJsonObject toJson(const User& user);
// Nothing when "id", "email", "created_at" or "updated_at" is missing or not a text; a null
// optional field reads as absent, a null "links" as an empty list.
std::optional<User> userFromJson(const QJsonObject& object);
// The record's fields by their names (absent optionals are null).
QVariantMap toVariant(const User& user);

// Who is signed in.
struct AuthState {
  enum class Kind { AwaitingVerification, SignedIn, SignedOut };

  static AuthState awaitingVerification(QString email) {
    return {Kind::AwaitingVerification, std::move(email), std::nullopt};
  }
  static AuthState signedIn(User user) { return {Kind::SignedIn, {}, std::move(user)}; }
  static AuthState signedOut() { return {Kind::SignedOut, {}, std::nullopt}; }

  bool operator==(const AuthState&) const = default;

  Kind kind = Kind::SignedOut;
  QString email;             // AwaitingVerification
  std::optional<User> user;  // SignedIn
};

// "awaitingVerification", "signedIn", "signedOut".
QString toText(AuthState::Kind kind);

}  // namespace kiv::tray
