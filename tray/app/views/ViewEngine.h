// Loading the QML views: the logic's types made known to QML, the symbol images, and windows
// created from the views of the QML module Kiv compiled into the program.
#pragma once

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

namespace kiv::tray {

// Once per process, before the first view is loaded.
void registerViewTypes();
// Adds the module's import path and the "symbol" image provider; once per engine.
void prepareEngine(QQmlApplicationEngine& engine);
// Creates the window of the module's NAME.qml with its required properties; nullptr when the view
// did not load (QML reports why).
QQuickWindow* loadWindow(QQmlApplicationEngine& engine, const QString& name,
                         const QVariantMap& properties);

}  // namespace kiv::tray
