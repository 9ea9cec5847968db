#include "app/views/SymbolIcons.h"

#include <QFont>
#include <QHash>
#include <QPainter>

namespace kiv::tray {
namespace {

struct SymbolLook {
  const char* themeName;
  const char* glyph;  // drawn when the theme lacks the icon
  bool circled;
};

const QHash<QString, SymbolLook>& looks() {
  static const QHash<QString, SymbolLook> table = {
      {"arrow.triangle.2.circlepath", {"view-refresh", "\u21bb", false}},
      {"checkmark.circle", {"emblem-ok", "\u2713", true}},
      {"checkmark.circle.fill", {"emblem-ok", "\u2713", true}},
      {"checkmark", {"object-select", "\u2713", false}},
      {"exclamationmark.triangle", {"dialog-warning", "\u26a0", false}},
      {"person.crop.circle.badge.questionmark", {"dialog-question", "?", true}},
      {"folder.badge.questionmark", {"folder", "?", true}},
      {"wifi.slash", {"network-offline", "\u2298", false}},
      {"arrow.down.circle", {"go-down", "\u2193", true}},
      {"arrow.down", {"go-down", "\u2193", false}},
      {"arrow.up.circle", {"go-up", "\u2191", true}},
      {"arrow.up", {"go-up", "\u2191", false}},
      {"arrow.down.app", {"software-update-available", "\u2913", false}},
      {"person.crop.circle", {"avatar-default", "\u263a", true}},
      {"person.crop.circle.fill", {"avatar-default", "\u263a", true}},
      {"rectangle.portrait.and.arrow.right", {"system-log-out", "\u21e5", false}},
      {"power", {"system-shutdown", "\u233d", false}},
      {"plus.circle", {"list-add", "+", true}},
      {"xmark.circle", {"window-close", "\u2715", true}},
      {"folder", {"folder", "\u25a4", false}},
      {"chevron.up", {"go-up", "\u2303", false}},
      {"chevron.down", {"go-down", "\u2304", false}},
      {"chevron.right", {"go-next", "\u203a", false}},
      {"photo", {"image-x-generic", "\u25a3", false}},
      {"film", {"video-x-generic", "\u25b6", false}},
      {"doc.text", {"text-x-generic", "\u2261", false}},
      {"doc.richtext", {"x-office-document", "\u2261", false}},
      {"doc.plaintext", {"text-x-generic", "\u2261", false}},
      {"doc", {"text-x-generic-template", "\u25af", false}},
  };
  return table;
}

QPixmap drawnSymbol(const QString& symbol, int size, const QColor& color) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, qMax(1.0, size / 14.0)));
  const auto it = looks().constFind(symbol);
  const bool circled = it != looks().cend() && it->circled;
  const QString glyph = it != looks().cend() ? QString::fromUtf8(it->glyph) : QStringLiteral("?");
  const QRectF box(0.5, 0.5, size - 1.0, size - 1.0);
  if (circled) painter.drawEllipse(box.adjusted(1, 1, -1, -1));
  QFont font;
  font.setPixelSize(qMax(6, int(size * (circled ? 0.6 : 0.85))));
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(box, Qt::AlignCenter, glyph);
  return pixmap;
}

}  // namespace

QString themeIconName(const QString& symbol) {
  const auto it = looks().constFind(symbol);
  return it == looks().cend() ? QString() : QString::fromLatin1(it->themeName);
}

QPixmap symbolPixmap(const QString& symbol, int size, const QColor& color) {
  const QString name = themeIconName(symbol);
  if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
    QPixmap themed = QIcon::fromTheme(name).pixmap(size, size);
    if (!themed.isNull()) return themed;
  }
  return drawnSymbol(symbol, size, color);
}

QIcon symbolIcon(const QString& symbol) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(symbolPixmap(symbol, size, Qt::gray));
  return icon;
}

QPixmap SymbolImageProvider::requestPixmap(const QString& id, QSize* size,
                                           const QSize& requestedSize) {
  const qsizetype query = id.indexOf('?');
  const QString symbol = query < 0 ? id : id.left(query);
  const QColor color(query < 0 ? QStringLiteral("#6e6e73") : id.mid(query + 1));
  const int side =
      requestedSize.isValid() ? qMax(requestedSize.width(), requestedSize.height()) : 16;
  QPixmap pixmap = symbolPixmap(symbol, side, color.isValid() ? color : QColor(Qt::gray));
  if (size) *size = pixmap.size();
  return pixmap;
}

}  // namespace kiv::tray
