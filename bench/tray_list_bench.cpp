// The tray's pending-changes list under a big folder: a repo row with the real kiv behind it,
// shown offscreen, and how long each action keeps the main thread busy (the longest gap between
// the ticks of a 1 ms timer while the action and everything it set off run).
//
//   tray_list_bench KIV FOLDER      FOLDER: bound with `kiv init`, with its changes pending
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "app/views/ViewActions.h"
#include "app/views/ViewEngine.h"
#include "bridge/CLIRunner.h"
#include "sync/SyncEngine.h"

using namespace kiv::tray;

namespace {

// The longest time the main thread did not get back to its event loop.
class StallMeter : public QObject {
 public:
  StallMeter() {
    timer_.setInterval(1);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this,
            [this] { longest_ = std::max(longest_, clock_.restart()); });
  }
  void start() {
    longest_ = 0;
    clock_.start();
    timer_.start();
  }
  qint64 stop() {
    timer_.stop();
    return std::max(longest_, clock_.elapsed());
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

QQuickItem* find(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = find(child, name)) return found;
  }
  return nullptr;
}

// Runs `action`, then lets the event loop run until `done` holds (and at least `settle` ms),
// and prints the longest stall of the main thread.
void measure(const char* label, StallMeter& meter, const std::function<void()>& action,
             const std::function<bool()>& done, int settle = 300) {
  meter.start();
  QElapsedTimer wall;
  wall.start();
  action();
  while (!done() || wall.elapsed() < settle) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (wall.elapsed() > 600000) break;
  }
  const qint64 stall = meter.stop();
  std::printf("%-28s %6lld ms   %s\n", label, static_cast<long long>(stall),
              stall < 100 ? "(< 100 ms: met)" : "(>= 100 ms: MISSED)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: tray_list_bench KIV FOLDER\n");
    return 2;
  }
  CLIRunner::setExecutableOverride(QString::fromLocal8Bit(argv[1]));
  const QString folder = QString::fromLocal8Bit(argv[2]);

  registerViewTypes();
  QQmlApplicationEngine qml;
  prepareEngine(qml);
  SyncEngine engine(RepoBinding{"bench", "bench", "Bench", folder}, folder, std::nullopt);
  DesktopActions desktop;
  QQmlComponent component(&qml);
  component.setData(R"(import QtQuick
import Kiv
Window {
    id: win
    required property SyncEngine engine
    required property DesktopActions desktop
    width: 360; height: 640; visible: true
    RepoRow { width: win.width; engine: win.engine; desktop: win.desktop }
})",
                    QUrl());
  QScopedPointer<QObject> root(component.createWithInitialProperties(
      {{"engine", QVariant::fromValue<QObject*>(&engine)},
       {"desktop", QVariant::fromValue<QObject*>(&desktop)}}));
  auto* window = qobject_cast<QQuickWindow*>(root.data());
  if (window == nullptr) {
    std::fprintf(stderr, "the row did not load: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  if (!QTest::qWaitForWindowExposed(window)) {
    std::fprintf(stderr, "the window did not show\n");
    return 1;
  }
  // Where to click `name`, once it shows and its row has been laid out (found before an action
  // is timed, so that the time is the click's alone).
  auto pointOf = [&](const QString& name) {
    QQuickItem* item = nullptr;
    const bool shown = QTest::qWaitFor([&] {
      item = find(window->contentItem(), name);
      return item != nullptr && item->isVisible() && item->width() > 0;
    });
    if (!shown) {
      std::fprintf(stderr, "no item %s\n", qPrintable(name));
      std::exit(1);
    }
    QTest::qWait(100);
    return item->mapToScene({item->width() / 2, item->height() / 2}).toPoint();
  };
  auto clickAt = [&](QPoint at) { QTest::mouseClick(window, Qt::LeftButton, {}, at); };

  StallMeter meter;
  QFuture<void> refresh;
  auto refreshed = [&] { return refresh.isFinished(); };
  auto always = [] { return true; };
  measure(
      "status refresh (list closed)", meter, [&] { refresh = engine.refreshLocalStatus(); },
      refreshed);
  const qsizetype pending = engine.pendingChanges().size();
  std::printf("pending changes: %lld\n", static_cast<long long>(pending));
  if (pending == 0) return 1;
  const QString first = engine.pendingChanges().first().path;
  QPoint at = pointOf("expand_bench");
  measure(
      "expand the list", meter, [&] { clickAt(at); }, always);
  at = pointOf("select_" + first);
  measure(
      "untick one file", meter, [&] { clickAt(at); }, always);
  measure(
      "tick it again", meter, [&] { clickAt(at); }, always);
  at = pointOf("selectAll_bench");
  measure(
      "Deselect All", meter, [&] { clickAt(at); }, always);
  measure(
      "Select All", meter, [&] { clickAt(at); }, always);
  measure(
      "status refresh (list open)", meter, [&] { refresh = engine.refreshLocalStatus(); },
      refreshed);
  return engine.selectedPaths().size() == pending ? 0 : 1;
}
