// The one place where the logic's symbol names ("checkmark.circle", "arrow.down", ...) become
// pictures. The views take the desktop's Freedesktop icon when its theme has one, else our own
// (qrc:/icons/NAME.svg), so they read the same on a desktop without a full icon theme. The status
// icon always takes ours (qrc:/icons/tray/NAME.svg): each state has its own picture there, legible
// on light and dark panels, where theme icons would merge states ("go-down" for two of them).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QQuickImageProvider>
#include <QString>

namespace kiv::tray {

// The Freedesktop icon name for a symbol; "" for names the theme has no counterpart of.
QString themeIconName(const QString& symbol);
// Our own picture of the symbol at `size` pixels, its lines in `color`; null when we have none.
QPixmap bundledSymbolPixmap(const QString& symbol, int size, const QColor& color);
// The symbol at `size` pixels: the theme's icon, else ours; transparent for an unknown name.
QPixmap symbolPixmap(const QString& symbol, int size, const QColor& color);
// The status icon for one of the status item's symbols, in the sizes panels ask for; a null icon
// when we have no picture for it.
QIcon statusIcon(const QString& symbol);

// "image://symbol/NAME" or "image://symbol/NAME?COLOR" for the QML views.
class SymbolImageProvider : public QQuickImageProvider {
 public:
  SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
  QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace kiv::tray
