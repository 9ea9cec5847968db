/*
 * Helpers that tests call with a loaded QQuickWindow: each looks an item up by objectName with a
 * depth-first walk from the window's content item, then clicks, hovers or reads it, waiting
 * between steps so the scene can catch up; screenshots are grabbed and saved after the same wait.
 */
#include "app/views_test/ViewTestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QStyleHints>
#include <QTest>

namespace kiv::tray::testing {
namespace {

// Pre-order, depth-first: the item itself is checked before its children, so the first match in
// tree order wins.
QQuickItem* search(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = search(child, name)) return found;
  }
  return nullptr;
}

// Null-safe; a zero width counts as not shown, as an item not yet laid out.
bool shows(QQuickItem* item) { return item && item->isVisible() && item->width() > 0; }

// Scene coordinates of the content item are the window's own coordinates, which QTest expects.
QPoint centreOf(QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

}  // namespace

QQuickItem* findItem(QQuickWindow* window, const QString& name) {
  return search(window->contentItem(), name);
}

bool isShown(QQuickWindow* window, const QString& name) { return shows(findItem(window, name)); }

QString textOf(QQuickWindow* window, const QString& name) {
  QQuickItem* item = findItem(window, name);
  return item ? item->property("text").toString() : QString();
}

void settle() {
  // Three 30 ms waits, about 90 ms, each processing events in between.
  for (int i = 0; i < 3; ++i) QTest::qWait(30);
}

bool click(QQuickWindow* window, const QString& name) {
  settle();
  QQuickItem* item = findItem(window, name);
  // Nothing is sent to the window when the item is missing or hidden.
  if (!shows(item)) return false;
  // Hovering may show or hide items (a row's discard cross); let the layout follow first.
  QTest::mouseMove(window, centreOf(item));
  settle();
  // Apart by more than the double-click interval, so two clicks never make a double click.
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centreOf(item),
                    QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
  settle();
  return true;
}

bool hover(QQuickWindow* window, const QString& name) {
  settle();
  QQuickItem* item = findItem(window, name);
  if (!shows(item)) return false;
  QTest::mouseMove(window, centreOf(item));
  settle();
  return true;
}

QString screenshotPath(const QString& name) {
  const QString dir = QStringLiteral(KIV_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return QDir(dir).filePath(name + QStringLiteral(".png"));
}

void saveScreenshot(QQuickWindow* window, const QString& name) {
  settle();
  // Settled first, so the grab shows the latest layout.
  window->grabWindow().save(screenshotPath(name));
}

}  // namespace kiv::tray::testing
