/*
 * Prepares QML to show the tray's views. registerViewTypes declares the C++ types to the Kiv
 * module once per process. prepareEngine adds the module path and the "symbol" image provider.
 * loadWindow sets the view's initial properties, loads NAME.qml and detects success by a rise in
 * the engine's root-object count.
 */
#include "app/views/ViewEngine.h"

#include <QUrl>
#include <QtQml>

#include "app/logic/AddRepoModel.h"
#include "app/logic/PopoverModel.h"
#include "app/logic/RepoRowModel.h"
#include "app/logic/SignInModel.h"
#include "app/views/SymbolIcons.h"
#include "app/views/ViewActions.h"
#include "auth/AuthManager.h"
#include "sync/SyncEngine.h"

namespace kiv::tray {

void registerViewTypes() {
  // A function-local flag, so later calls return at once.
  static bool registered = false;
  if (registered) return;
  registered = true;
  const char* uri = "Kiv";
  const QString byShell = QStringLiteral("made by the application");
  // Rows make their own model for the engine they show; everything else comes from the shell.
  qmlRegisterType<RepoRowModel>(uri, 1, 0, "RepoRowModel");
  qmlRegisterUncreatableType<SyncEngine>(uri, 1, 0, "SyncEngine", byShell);
  qmlRegisterUncreatableType<AuthManager>(uri, 1, 0, "AuthManager", byShell);
  qmlRegisterUncreatableType<PopoverModel>(uri, 1, 0, "PopoverModel", byShell);
  qmlRegisterUncreatableType<SignInModel>(uri, 1, 0, "SignInModel", byShell);
  qmlRegisterUncreatableType<AddRepoModel>(uri, 1, 0, "AddRepoModel", byShell);
  qmlRegisterUncreatableType<PopoverActions>(uri, 1, 0, "PopoverActions", byShell);
  qmlRegisterUncreatableType<DesktopActions>(uri, 1, 0, "DesktopActions", byShell);
}

void prepareEngine(QQmlApplicationEngine& engine) {
  // Where the module's qmldir lies, so `import Kiv` finds the views beside the C++ types.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
}

QQuickWindow* loadWindow(QQmlApplicationEngine& engine, const QString& name,
                         const QVariantMap& properties) {
  // Root objects accumulate across loads, so a count that has not grown means this load made no
  // root object.
  const qsizetype before = engine.rootObjects().size();
  engine.setInitialProperties(properties);
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kiv/%1.qml").arg(name)));
  if (engine.rootObjects().size() == before) return nullptr;
  // The newest root object is the one just loaded; it reads as nullptr when that root is not a
  // QQuickWindow.
  return qobject_cast<QQuickWindow*>(engine.rootObjects().last());
}

}  // namespace kiv::tray
