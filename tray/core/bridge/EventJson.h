// Reading the NDJSON events kiv prints with --json. kiv's output is trusted to be well formed;
// whatever does not fit is skipped, and a field of the wrong type reads as missing.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kiv::tray {

// The line as a JSON object, or nothing when it is not one.
std::optional<QJsonObject> parseJSONObject(const QString& line);

// The JSON objects among the lines of a finished run's output: split at line breaks ("\n",
// "\r\n"), spaces and tabs trimmed, empty and non-object lines skipped.
QList<QJsonObject> jsonObjectLines(const QString& output);

// A text field; nothing when missing or not a text.
std::optional<QString> textField(const QJsonObject& object, const QString& key);
// An integer field; 0 when missing or not a whole number.
qint64 intField(const QJsonObject& object, const QString& key);
// A list of texts; nothing when missing, not a list, or holding anything but texts.
std::optional<QStringList> textListField(const QJsonObject& object, const QString& key);
// A list of objects; nothing when missing, not a list, or holding anything but objects.
std::optional<QList<QJsonObject>> objectListField(const QJsonObject& object, const QString& key);

}  // namespace kiv::tray
