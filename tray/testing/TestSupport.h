// Helpers for the tray's tests: waiting on the event loop, throw-away settings, and the scripted
// stand-in for kiv (fake_kiv.cpp).
#pragma once

#include <QFuture>
#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>

namespace kiv::tray::testing {

using namespace std::chrono_literals;

// Runs the event loop until `condition` holds; false on timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s);

// Runs the event loop until the future has finished and returns its result. A future that does
// not finish in time aborts the test program.
template <class T>
T awaitResult(QFuture<T> future, std::chrono::milliseconds timeout = 30s) {
  if (!waitUntil([&] { return future.isFinished(); }, timeout)) qFatal("future did not finish");
  return future.result();
}

// A settings store on an INI file inside `dir`.
std::shared_ptr<QSettings> makeTempSettings(const QTemporaryDir& dir);

// While alive, every run of kiv in this process runs the stand-in, following scripts from its
// own directory (see fake_kiv.cpp for the script language).
class FakeKiv {
 public:
  FakeKiv();
  ~FakeKiv();
  FakeKiv(const FakeKiv&) = delete;
  FakeKiv& operator=(const FakeKiv&) = delete;

  // The script for every run of `command` ("status", "sync", ...; "default" for the rest).
  void setScript(const QString& command, const QString& script);
  // The script for the `run`-th run of `command` (counting from 1); takes precedence.
  void setScript(const QString& command, int run, const QString& script);

  struct Call {
    QString workingDirectory;
    QStringList arguments;  // the whole vector, "--server" included
  };
  QList<Call> calls() const;

  // A path inside the stand-in's directory, e.g. for a "waitfile" line.
  QString path(const QString& name) const;
  // Creates the file at path(name).
  void touch(const QString& name) const;

  static QString executable();

 private:
  QTemporaryDir dir_;
};

}  // namespace kiv::tray::testing
