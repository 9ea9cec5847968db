// Runs the kiv program as a child process: the one place that finds it, builds its argument
// vector and collects what it prints.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QProcess>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <optional>

#include "bridge/CLIResult.h"

class QThreadPool;

namespace kiv::tray {

// The server every run of the tray names: KIV_SERVER from the tray's environment when set and
// not empty, else the build's default server base URL.
QString defaultServerURL();

// One streaming run. It emits each non-blank output line as it arrives, then `finished` with the
// exit status (-1 when kiv could not start); standard error is discarded. The run owns its child
// and deletes itself after `finished`; callers connect right after `runStreaming` returns, on the
// thread that started it (which must run an event loop), and never need to delete it.
class CLIStreamingRun : public QObject {
  Q_OBJECT

 public:
  // Settles with the exit status after the last line was emitted; it stays readable after the
  // run itself is gone.
  QFuture<qint32> exitCode() const { return exitCode_; }

 signals:
  void lineReceived(const QString& line);
  void finished(qint32 exitCode);

 private:
  friend class CLIRunner;
  CLIStreamingRun();
  void start(const std::optional<QString>& program, const QStringList& arguments);
  void readOutput();
  void finish(qint32 code);
  void failToStart();
  void emitLine(const QByteArray& bytes);

  QProcess process_;
  QByteArray buffer_;
  QPromise<qint32> promise_;
  QFuture<qint32> exitCode_;
  bool done_ = false;
};

class CLIRunner {
 public:
  CLIRunner() = delete;

  // kiv beside the tray's own executable, else at /usr/local/bin or /opt/homebrew/bin, else
  // found on PATH (absolute directories only, never the current directory); nothing when absent.
  static std::optional<QString> resolveExecutablePath();
  // The same search with another application directory and fixed candidates (for tests).
  static std::optional<QString> resolveExecutablePathIn(const QString& applicationDir,
                                                        const QStringList& fixedPaths);
  // Makes every later run use `path` (tests point this at a stand-in); nothing restores the search.
  static void setExecutableOverride(const std::optional<QString>& path);

  // "--server" and the URL when one is given (even empty), then the arguments unchanged.
  static QStringList argumentVector(const QStringList& arguments,
                                    const std::optional<QString>& serverURL);

  // One-shot run: blocks until kiv has exited and both streams are read to the end. Call it off
  // the main thread. The child inherits the environment, standard input and, unless one is
  // given, the current directory.
  static CLIRunOutcome run(const QStringList& arguments, const std::optional<QString>& serverURL,
                           const std::optional<QString>& workingDirectory = std::nullopt);

  // The one-shot run on threadPool(); continue on the main thread with
  // `future.then(receiver, ...)`.
  static QFuture<CLIRunOutcome> runInBackground(
      const QStringList& arguments, const std::optional<QString>& serverURL,
      const std::optional<QString>& workingDirectory = std::nullopt);

  // Starts kiv and returns at once; see CLIStreamingRun. Call it on a thread with an event loop.
  static CLIStreamingRun* runStreaming(const QStringList& arguments,
                                       const std::optional<QString>& serverURL);

  // The pool the bridges' one-shot runs occupy a thread of while kiv runs.
  static QThreadPool* threadPool();
};

}  // namespace kiv::tray
