/*
 * Reads a folder's .kiv/config JSON and yields its repo id and slug. Nothing is returned for an
 * unopenable file, malformed JSON, a non-object document, a non-text repoId or slug, or a missing
 * or empty repoId; other keys are ignored.
 */
#include "bindings/FolderConfigReader.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kiv::tray {
namespace {

// A key that is missing or null is absent; any other non-text value makes the file unreadable.
bool readOptionalText(const QJsonObject& object, const QString& key, std::optional<QString>& out) {
  QJsonValue value = object.value(key);
  // A null counts as missing, so out stays empty.
  if (value.isUndefined() || value.isNull()) return true;
  if (!value.isString()) return false;
  out = value.toString();
  return true;
}

}  // namespace

std::optional<FolderIdentity> FolderConfigReader::readConfig(const QString& folderPath) const {
  QFile file(QDir(folderPath).filePath(QStringLiteral(".kiv/config")));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QJsonParseError error;
  QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  std::optional<QString> repoId, slug;
  if (!readOptionalText(doc.object(), QStringLiteral("repoId"), repoId) ||
      !readOptionalText(doc.object(), QStringLiteral("slug"), slug)) {
    return std::nullopt;
  }
  if (!repoId || repoId->isEmpty()) return std::nullopt;
  // A missing or null slug falls back to the repoId; an empty slug text is kept as it is.
  return FolderIdentity{*repoId, slug.value_or(*repoId)};
}

}  // namespace kiv::tray
