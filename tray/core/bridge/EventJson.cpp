/*
 * Turns kiv's line-by-line output into JSON objects and reads typed fields from them. A wrong type
 * gives nothing or zero instead of an error.
 */
#include "bridge/EventJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cmath>

namespace kiv::tray {
namespace {

// Strips only spaces and tabs from both ends, because line breaks are already gone after the split
// in jsonObjectLines.
QString trimSpacesAndTabs(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

}  // namespace

std::optional<QJsonObject> parseJSONObject(const QString& line) {
  QJsonParseError error;
  QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

QList<QJsonObject> jsonObjectLines(const QString& output) {
  // Any of CRLF, LF or a lone CR ends a line. CRLF is listed first so that it counts as one break,
  // not two.
  static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
  QList<QJsonObject> objects;
  for (const QString& piece : output.split(lineBreak, Qt::SkipEmptyParts)) {
    QString line = trimSpacesAndTabs(piece);
    if (line.isEmpty()) continue;
    if (auto object = parseJSONObject(line)) objects.append(*object);
  }
  return objects;
}

std::optional<QString> textField(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

qint64 intField(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  if (!value.isDouble()) return 0;
  double number = value.toDouble();
  // Only whole numbers within plus or minus 9e15, a range doubles hold exactly, are accepted. For
  // example, 2.5 or 1e16 give 0, the same as a missing key.
  if (std::trunc(number) != number || std::abs(number) > 9.0e15) return 0;
  return value.toInteger(static_cast<qint64>(number));
}

std::optional<QStringList> textListField(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  if (!value.isArray()) return std::nullopt;
  QStringList texts;
  for (const QJsonValue& item : value.toArray()) {
    // One non-text item rejects the whole list rather than being skipped, so ["a", 1] gives
    // nothing. objectListField treats a non-object item the same way.
    if (!item.isString()) return std::nullopt;
    texts.append(item.toString());
  }
  return texts;
}

std::optional<QList<QJsonObject>> objectListField(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  if (!value.isArray()) return std::nullopt;
  QList<QJsonObject> objects;
  for (const QJsonValue& item : value.toArray()) {
    if (!item.isObject()) return std::nullopt;
    objects.append(item.toObject());
  }
  return objects;
}

}  // namespace kiv::tray
