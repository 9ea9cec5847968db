/*
 * Turns the logic's symbol names into pictures. symbolPixmap tries the desktop theme's icon first,
 * then renders our bundled SVG, and otherwise gives a transparent square with a warning.
 * statusIcon always renders the tray's own SVGs, untinted, at six sizes. The SVG text of each
 * resource is cached once per path behind a mutex and copied into renderSvg, where "currentColor"
 * is replaced by the tint. SymbolImageProvider parses QML image ids into a symbol, a colour and a
 * size.
 */
#include "app/views/SymbolIcons.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QSvgRenderer>

namespace kiv::tray {
namespace {

// Symbols missing from this table never take a theme icon and always use our own picture.
const QHash<QString, QString>& themeNames() {
  static const QHash<QString, QString> table = {
      {"arrow.triangle.2.circlepath", "view-refresh"},
      {"checkmark.circle", "emblem-ok"},
      {"checkmark.circle.fill", "emblem-ok"},
      {"checkmark", "object-select"},
      {"exclamationmark.triangle", "dialog-warning"},
      {"person.crop.circle.badge.questionmark", "dialog-question"},
      {"folder.badge.questionmark", "folder"},
      {"wifi.slash", "network-offline"},
      {"arrow.down.circle", "go-down"},
      {"arrow.down", "go-down"},
      {"arrow.up.circle", "go-up"},
      {"arrow.up", "go-up"},
      {"arrow.down.app", "software-update-available"},
      {"person.crop.circle", "avatar-default"},
      {"person.crop.circle.fill", "avatar-default"},
      {"rectangle.portrait.and.arrow.right", "system-log-out"},
      {"power", "system-shutdown"},
      {"plus.circle", "list-add"},
      {"xmark.circle", "window-close"},
      {"folder", "folder"},
      {"chevron.up", "go-up"},
      {"chevron.down", "go-down"},
      {"chevron.right", "go-next"},
      {"photo", "image-x-generic"},
      {"film", "video-x-generic"},
      {"doc.text", "text-x-generic"},
      {"doc.richtext", "x-office-document"},
      {"doc.plaintext", "text-x-generic"},
      {"doc", "text-x-generic-template"},
  };
  return table;
}

// The SVG text of a resource, read once; empty when there is no such file.
QByteArray svgSource(const QString& path) {
  // The static cache is shared by all callers, so lookups and inserts are made under the mutex.
  static QMutex mutex;
  static QHash<QString, QByteArray> cache;
  QMutexLocker lock(&mutex);
  auto it = cache.constFind(path);
  if (it != cache.cend()) return *it;
  QFile file(path);
  // A missing or unreadable file is cached as empty too, so it is tried only once.
  QByteArray source = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  cache.insert(path, source);
  return source;
}

// Glyphs draw their lines in "currentColor", which takes the tint; other colours (the white of a
// filled glyph's inner shape, the status icons' own colours) stay as drawn.
QPixmap renderSvg(QByteArray source, int size, const QColor& color) {
  if (source.isEmpty() || size <= 0) return {};
  // source is a copy, so the tint never alters the cached text. An invalid colour leaves
  // currentColor in place, which statusIcon relies on. With the tint #6e6e73, "currentColor"
  // becomes "#6e6e73".
  if (color.isValid()) source.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(source);
  if (!renderer.isValid()) return {};
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  painter.end();
  return QPixmap::fromImage(image);
}

QPixmap transparentPixmap(int size) {
  // A zero or negative size still yields a 1x1 pixmap, so callers always get a non-null result.
  QPixmap pixmap(qMax(1, size), qMax(1, size));
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

QString themeIconName(const QString& symbol) { return themeNames().value(symbol); }

QPixmap bundledSymbolPixmap(const QString& symbol, int size, const QColor& color) {
  return renderSvg(svgSource(QStringLiteral(":/icons/%1.svg").arg(symbol)), size, color);
}

QPixmap symbolPixmap(const QString& symbol, int size, const QColor& color) {
  const QString name = themeIconName(symbol);
  // A theme icon is used only when the theme has one and it actually renders at this size.
  if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
    QPixmap themed = QIcon::fromTheme(name).pixmap(size, size);
    if (!themed.isNull()) return themed;
  }
  QPixmap ours = bundledSymbolPixmap(symbol, size, color);
  if (!ours.isNull()) return ours;
  qWarning("No icon for the symbol \"%s\"", qPrintable(symbol));
  return transparentPixmap(size);
}

QIcon statusIcon(const QString& symbol) {
  const QByteArray source = svgSource(QStringLiteral(":/icons/tray/%1.svg").arg(symbol));
  QIcon icon;
  // Sizes with no picture are skipped, so a missing SVG yields a null icon, which trayIconFor
  // checks for.
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap = renderSvg(source, size, QColor());
    if (!pixmap.isNull()) icon.addPixmap(pixmap);
  }
  return icon;
}

QPixmap SymbolImageProvider::requestPixmap(const QString& id, QSize* size,
                                           const QSize& requestedSize) {
  // "checkmark?#ff0000" gives the symbol "checkmark" and the tint "#ff0000". An id without '?' is
  // tinted #6e6e73, and colour text that does not parse falls back to gray.
  const qsizetype query = id.indexOf('?');
  const QString symbol = query < 0 ? id : id.left(query);
  const QColor color(query < 0 ? QStringLiteral("#6e6e73") : id.mid(query + 1));
  // The larger of the requested width and height, or 16 when QML asks for no size; *size reports
  // the pixmap actually made.
  const int side =
      requestedSize.isValid() ? qMax(requestedSize.width(), requestedSize.height()) : 16;
  QPixmap pixmap = symbolPixmap(symbol, side, color.isValid() ? color : QColor(Qt::gray));
  if (size) *size = pixmap.size();
  return pixmap;
}

}  // namespace kiv::tray
