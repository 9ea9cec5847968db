/*
 * Encodes the binding list as a compact JSON array of objects, with the bookmark as Base64 text,
 * and decodes it strictly. decodeBindings rejects the whole blob when any single entry fails
 * decodeBinding, so callers get either every binding or none.
 */
#include "bindings/RepoBinding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kiv::tray {
namespace {

std::optional<RepoBinding> decodeBinding(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  QJsonObject object = value.toObject();
  QJsonValue repoId = object.value(u"repoId"), slug = object.value(u"slug"),
             displayName = object.value(u"displayName"), folderPath = object.value(u"folderPath"),
             needsRelink = object.value(u"needsRelink"), bookmark = object.value(u"bookmark");
  // All five keys are required with exact types; for example, a numeric repoId or a missing
  // needsRelink rejects the entry.
  if (!repoId.isString() || !slug.isString() || !displayName.isString() || !folderPath.isString() ||
      !needsRelink.isBool()) {
    return std::nullopt;
  }
  RepoBinding binding{
      .repoId = repoId.toString(),
      .slug = slug.toString(),
      .displayName = displayName.toString(),
      .folderPath = folderPath.toString(),
      .needsRelink = needsRelink.toBool(),
  };
  // A missing or null bookmark means none.
  if (bookmark.isUndefined() || bookmark.isNull()) return binding;
  if (!bookmark.isString()) return std::nullopt;
  // AbortOnBase64DecodingErrors makes text such as "*?" fail instead of having its invalid
  // characters skipped.
  auto bytes = QByteArray::fromBase64Encoding(bookmark.toString().toLatin1(),
                                              QByteArray::AbortOnBase64DecodingErrors);
  if (!bytes) return std::nullopt;
  binding.bookmark = *bytes;
  return binding;
}

}  // namespace

QByteArray encodeBindings(const QList<RepoBinding>& bindings) {
  QJsonArray array;
  for (const RepoBinding& binding : bindings) {
    QJsonObject object{
        {QStringLiteral("repoId"), binding.repoId},
        {QStringLiteral("slug"), binding.slug},
        {QStringLiteral("displayName"), binding.displayName},
        {QStringLiteral("folderPath"), binding.folderPath},
        {QStringLiteral("needsRelink"), binding.needsRelink},
    };
    // An absent bookmark is left out rather than written as null, which decodeBinding reads back
    // as none.
    if (binding.bookmark) {
      object.insert(QStringLiteral("bookmark"), QString::fromLatin1(binding.bookmark->toBase64()));
    }
    array.append(object);
  }
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<RepoBinding>> decodeBindings(const QByteArray& blob) {
  QJsonParseError error;
  QJsonDocument doc = QJsonDocument::fromJson(blob, &error);
  // A parse error or any non-array document, such as a single object, is rejected.
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  QList<RepoBinding> bindings;
  for (const QJsonValue& value : doc.array()) {
    std::optional<RepoBinding> binding = decodeBinding(value);
    // One bad entry rejects the whole list, which load then turns into an empty list.
    if (!binding) return std::nullopt;
    bindings.append(*binding);
  }
  return bindings;
}

}  // namespace kiv::tray
