// The enum text tables of base/enum_text.h, read with QStrings: the tray's texts are ASCII, so a
// table text is its QString as Latin-1 and a QString matches one only by its exact bytes.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string_view>

#include "base/enum_text.h"

namespace kiv::tray {

template <class E, size_t N>
QString textOf(const EnumTexts<E, N>& table, E value) {
  std::string_view text = TextOf(table, value);
  return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// UTF-8, not Latin-1: a character outside Latin-1 must not turn into a '?' that could match.
template <class E, size_t N>
std::optional<E> valueOf(const EnumTexts<E, N>& table, const QString& text) {
  QByteArray bytes = text.toUtf8();
  return ValueOf(table, std::string_view(bytes.constData(), size_t(bytes.size())));
}

}  // namespace kiv::tray
