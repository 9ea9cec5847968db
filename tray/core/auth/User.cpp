/*
 * Converts the user record to and from the server's JSON form and into a QVariantMap, and turns
 * sign-in state kinds into text. toJson and userFromJson use the server's snake_case keys, while
 * toVariant uses the camelCase field names. Absent optional fields are left out of the JSON but
 * appear as null entries in the map, so every map key is always present. userFromJson reads each
 * value through textField and textListField, which return optionals.
 */
#include "auth/User.h"

#include <QJsonArray>

#include "bridge/EventJson.h"
#include "common/EnumText.h"

namespace kiv::tray {
namespace {

// One entry for each of the three Kind values; the template count must match the number of entries
// listed. toText looks kinds up here.
constexpr EnumTexts<AuthState::Kind, 3> kAuthStateTexts = {{
    {AuthState::Kind::AwaitingVerification, "awaitingVerification"},
    {AuthState::Kind::SignedIn, "signedIn"},
    {AuthState::Kind::SignedOut, "signedOut"},
}};

// Skipping an absent value keeps the key out of the object entirely, so a reader sees it as
// missing rather than as an empty text.
void putOptional(QJsonObject& object, const char* key, const std::optional<QString>& value) {
  if (value) object.insert(QLatin1String(key), *value);
}

// An empty optional becomes an invalid, null QVariant, so the key is still present in the map.
QVariant optionalVariant(const std::optional<QString>& value) {
  return value ? QVariant(*value) : QVariant();
}

}  // namespace

QJsonObject toJson(const User& user) {
  QJsonObject object{{"id", user.id},
                     {"email", user.email},
                     {"links", QJsonArray::fromStringList(user.links)},
                     {"created_at", user.createdAt},
                     {"updated_at", user.updatedAt}};
  putOptional(object, "username", user.username);
  putOptional(object, "bio", user.bio);
  putOptional(object, "display_name", user.displayName);
  putOptional(object, "avatar_file_id", user.avatarFileId);
  return object;
}

std::optional<User> userFromJson(const QJsonObject& object) {
  auto id = textField(object, QStringLiteral("id"));
  auto email = textField(object, QStringLiteral("email"));
  auto createdAt = textField(object, QStringLiteral("created_at"));
  auto updatedAt = textField(object, QStringLiteral("updated_at"));
  // Each of the four required fields must be present as text, or the whole record is rejected; the
  // optional fields may each be absent on their own.
  if (!id || !email || !createdAt || !updatedAt) return std::nullopt;
  return User{
      .id = *id,
      .email = *email,
      .username = textField(object, QStringLiteral("username")),
      .displayName = textField(object, QStringLiteral("display_name")),
      .bio = textField(object, QStringLiteral("bio")),
      .links = textListField(object, QStringLiteral("links")).value_or(QStringList{}),
      .avatarFileId = textField(object, QStringLiteral("avatar_file_id")),
      .createdAt = *createdAt,
      .updatedAt = *updatedAt,
  };
}

QVariantMap toVariant(const User& user) {
  return {{"id", user.id},
          {"email", user.email},
          {"username", optionalVariant(user.username)},
          {"displayName", optionalVariant(user.displayName)},
          {"bio", optionalVariant(user.bio)},
          {"links", user.links},
          {"avatarFileId", optionalVariant(user.avatarFileId)},
          {"createdAt", user.createdAt},
          {"updatedAt", user.updatedAt}};
}

QString toText(AuthState::Kind kind) { return textOf(kAuthStateTexts, kind); }

}  // namespace kiv::tray
