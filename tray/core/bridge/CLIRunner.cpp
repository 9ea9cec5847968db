/*
 * Finds and launches kiv in two ways. A blocking one-shot run collects both streams, optionally on
 * a dedicated pool. A self-deleting streaming run turns standard output into trimmed lines as they
 * arrive. Both share the executable search, which a mutex-guarded override can replace, and the
 * argument vector. Output is decoded as strict UTF-8.
 */
#include "bridge/CLIRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace kiv::tray {
namespace {

// Exit status reported both when no kiv is found and when starting it fails.
constexpr qint32 kNotStarted = -1;

QMutex& overrideMutex() {
  static QMutex mutex;
  return mutex;
}

std::optional<QString>& executableOverride() {
  static std::optional<QString> path;
  return path;
}

// Bytes that are not valid UTF-8 give nothing.
std::optional<QString> decodeUTF8(const QByteArray& bytes) {
  // Stateless, so each call decodes its bytes alone. hasError then flags any invalid or incomplete
  // sequence, and such bytes give nothing rather than replacement characters.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// PATH lookup restricted to absolute directories: an empty or relative entry would mean the
// tray's current directory, where anyone able to write could plant a "kiv".
std::optional<QString> findOnPath() {
  QStringList dirs;
  // Only ':' separates entries. SkipEmptyParts and the absolute-path check drop entries like "",
  // "." or "./", so with PATH ":.:" nothing is left and the lookup gives nothing.
  for (const QString& dir : qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts)) {
    if (QDir::isAbsolutePath(dir)) dirs.append(dir);
  }
  if (dirs.isEmpty()) return std::nullopt;
  QString found = QStandardPaths::findExecutable(QStringLiteral("kiv"), dirs);
  if (found.isEmpty()) return std::nullopt;
  return found;
}

}  // namespace

QString defaultServerURL() {
  QString fromEnvironment = qEnvironmentVariable("KIV_SERVER");
  if (!fromEnvironment.isEmpty()) return fromEnvironment;
  return QStringLiteral(KIV_DEFAULT_SERVER_URL);
}

// --- CLIStreamingRun ---------------------------------------------------------------------------

CLIStreamingRun::CLIStreamingRun() : exitCode_(promise_.future()) { promise_.start(); }

void CLIStreamingRun::start(const std::optional<QString>& program, const QStringList& arguments) {
  if (!program) {
    failToStart();
    return;
  }
  // Standard error goes to the null device, so a child writing a lot of it never blocks on a full
  // pipe that nobody reads.
  process_.setStandardErrorFile(QProcess::nullDevice());
  process_.setInputChannelMode(QProcess::ForwardedInputChannel);
  connect(&process_, &QProcess::readyReadStandardOutput, this, &CLIStreamingRun::readOutput);
  // Output still waiting in the pipe when the child exits is read first, so every line is emitted
  // before finished.
  connect(&process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus) {
    readOutput();
    finish(code);
  });
  connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // Other error kinds do not end the run from here.
    if (error == QProcess::FailedToStart) failToStart();
  });
  process_.start(*program, arguments);
}

void CLIStreamingRun::readOutput() {
  if (done_) return;
  buffer_.append(process_.readAllStandardOutput());
  // Lines are cut at the byte 0x0A, which never occurs inside a multi-byte UTF-8 character. A
  // character split across two reads is therefore joined in buffer_ before it is decoded.
  for (qsizetype end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n')) {
    QByteArray line = buffer_.left(end);
    buffer_.remove(0, end + 1);
    emitLine(line);
  }
}

void CLIStreamingRun::emitLine(const QByteArray& bytes) {
  std::optional<QString> text = decodeUTF8(bytes);
  if (!text) return;
  QString line = text->trimmed();
  if (!line.isEmpty()) emit lineReceived(line);
}

void CLIStreamingRun::finish(qint32 code) {
  if (done_) return;
  done_ = true;
  if (!buffer_.isEmpty()) emitLine(buffer_);  // a last line without a line feed
  buffer_.clear();
  // The future settles before the signal, so a receiver of finished already sees the result, and
  // the future outlives the object deleted next.
  promise_.addResult(code);
  promise_.finish();
  emit finished(code);
  deleteLater();
}

void CLIStreamingRun::failToStart() {
  if (done_) return;
  // Reported from the event loop, so a caller that connects after runStreaming still hears it.
  QMetaObject::invokeMethod(
      this, [this] { finish(kNotStarted); }, Qt::QueuedConnection);
}

// --- CLIRunner ---------------------------------------------------------------------------------

std::optional<QString> CLIRunner::resolveExecutablePath() {
  {
    // Read under the same mutex setExecutableOverride takes, because run resolves the path on pool
    // threads.
    QMutexLocker lock(&overrideMutex());
    if (executableOverride()) return executableOverride();
  }
  QString applicationDir;
  if (QCoreApplication::instance()) applicationDir = QCoreApplication::applicationDirPath();
  return resolveExecutablePathIn(applicationDir, {QStringLiteral("/usr/local/bin/kiv"),
                                                  QStringLiteral("/opt/homebrew/bin/kiv")});
}

std::optional<QString> CLIRunner::resolveExecutablePathIn(const QString& applicationDir,
                                                          const QStringList& fixedPaths) {
  if (!applicationDir.isEmpty()) {
    QString beside = QDir(applicationDir).filePath(QStringLiteral("kiv"));
    // Beside the app and at the fixed paths, existence alone is enough. Only the PATH lookup
    // checks that the file is executable.
    if (QFileInfo::exists(beside)) return beside;
  }
  for (const QString& path : fixedPaths) {
    if (QFileInfo::exists(path)) return path;
  }
  return findOnPath();
}

void CLIRunner::setExecutableOverride(const std::optional<QString>& path) {
  QMutexLocker lock(&overrideMutex());
  executableOverride() = path;
}

QStringList CLIRunner::argumentVector(const QStringList& arguments,
                                      const std::optional<QString>& serverURL) {
  QStringList vector;
  if (serverURL) vector << QStringLiteral("--server") << *serverURL;
  vector << arguments;
  return vector;
}

CLIRunOutcome CLIRunner::run(const QStringList& arguments, const std::optional<QString>& serverURL,
                             const std::optional<QString>& workingDirectory) {
  std::optional<QString> program = resolveExecutablePath();
  if (!program) return std::unexpected(CLILaunchError{QStringLiteral("kiv executable not found")});
  QProcess process;
  process.setInputChannelMode(QProcess::ForwardedInputChannel);
  if (workingDirectory) process.setWorkingDirectory(*workingDirectory);
  process.start(*program, argumentVector(arguments, serverURL));
  // A wait of -1 has no time limit. A start failure, such as a missing or non-executable file,
  // becomes a CLILaunchError carrying Qt's error text.
  if (!process.waitForStarted(-1)) return std::unexpected(CLILaunchError{process.errorString()});
  // Both pipes are drained while waiting, so a child that writes a lot never blocks.
  process.waitForFinished(-1);
  return CLIAuthResult{
      .standardOutput = decodeUTF8(process.readAllStandardOutput()).value_or(QString()),
      .standardError = decodeUTF8(process.readAllStandardError()).value_or(QString()),
      .exitCode = process.exitCode(),
  };
}

QFuture<CLIRunOutcome> CLIRunner::runInBackground(const QStringList& arguments,
                                                  const std::optional<QString>& serverURL,
                                                  const std::optional<QString>& workingDirectory) {
  return QtConcurrent::run(threadPool(), [arguments, serverURL, workingDirectory] {
    return run(arguments, serverURL, workingDirectory);
  });
}

CLIStreamingRun* CLIRunner::runStreaming(const QStringList& arguments,
                                         const std::optional<QString>& serverURL) {
  auto* run = new CLIStreamingRun;
  // When no kiv is found, start gets an empty optional, and the run ends with -1 from the event
  // loop.
  run->start(resolveExecutablePath(), argumentVector(arguments, serverURL));
  return run;
}

QThreadPool* CLIRunner::threadPool() {
  // Each one-shot run blocks a thread for as long as kiv runs, so allow more than the core count.
  // Never destroyed: runs may still be blocked when the process exits.
  static QThreadPool* pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(16);
    return created;
  }();
  return pool;
}

}  // namespace kiv::tray
