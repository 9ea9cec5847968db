// The one place where the logic's symbol names ("checkmark.circle", "arrow.down", ...) become
// pictures: an icon from the desktop's Freedesktop theme when it has one, else a glyph drawn here,
// so the tray looks the same on a desktop without a full icon theme.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QQuickImageProvider>
#include <QString>

namespace kiv::tray {

// The Freedesktop icon name for a symbol; "" for names the theme has no counterpart of.
QString themeIconName(const QString& symbol);
// The symbol at `size` pixels; drawn glyphs take `color`.
QPixmap symbolPixmap(const QString& symbol, int size, const QColor& color);
// The symbol in the sizes a status icon asks for.
QIcon symbolIcon(const QString& symbol);

// "image://symbol/NAME" or "image://symbol/NAME?COLOR" for the QML views.
class SymbolImageProvider : public QQuickImageProvider {
 public:
  SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
  QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace kiv::tray
