// Driving loaded QML windows in tests: items found by objectName (open dialogs included),
// clicks and hovers through QTest, and screenshots under the build directory.
#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace kiv::tray::testing {

// The first item named `name` under the window's content (popups that are open included).
QQuickItem* findItem(QQuickWindow* window, const QString& name);
// Whether an item of that name exists and shows.
bool isShown(QQuickWindow* window, const QString& name);
// The item's "text" property; "" when there is no such item.
QString textOf(QQuickWindow* window, const QString& name);
// A left click (or a hover) at the item's centre, then a short wait for the scene to follow.
// False when there is no visible item of that name.
bool click(QQuickWindow* window, const QString& name);
bool hover(QQuickWindow* window, const QString& name);
// Lets bindings, layouts and rendering catch up.
void settle();
// screenshots/NAME.png under the build directory; the directory is made on demand.
QString screenshotPath(const QString& name);
// Saves the window there.
void saveScreenshot(QQuickWindow* window, const QString& name);

}  // namespace kiv::tray::testing
