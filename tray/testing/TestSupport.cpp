/*
 * Implements the test helpers: event-loop waits, INI settings in a temporary directory, and
 * FakeKiv. While a FakeKiv is alive, CLIRunner runs the fake executable, which is given its
 * directory through an environment variable. setScript writes script files into that directory,
 * and calls() parses the calls.log found there.
 */
#include "testing/TestSupport.h"

#include <QFile>
#include <QTest>

#include "bridge/CLIRunner.h"

namespace kiv::tray::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // The timeout is narrowed to int milliseconds for qWaitFor.
  return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

std::shared_ptr<QSettings> makeTempSettings(const QTemporaryDir& dir) {
  return std::make_shared<QSettings>(dir.filePath(QStringLiteral("settings.ini")),
                                     QSettings::IniFormat);
}

FakeKiv::FakeKiv() {
  qputenv("FAKE_KIV_DIR", QFile::encodeName(dir_.path()));
  // FAKE_KIV_SCRIPT is cleared so a value left in the environment does not carry into the tests.
  qunsetenv("FAKE_KIV_SCRIPT");
  CLIRunner::setExecutableOverride(executable());
}

FakeKiv::~FakeKiv() {
  // Clears the override, so later runs start the real executable again.
  CLIRunner::setExecutableOverride(std::nullopt);
  qunsetenv("FAKE_KIV_DIR");
}

void FakeKiv::setScript(const QString& command, const QString& script) {
  QFile file(path(command + QStringLiteral(".script")));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write fake script");
  file.write(script.toUtf8());
}

void FakeKiv::setScript(const QString& command, int run, const QString& script) {
  // A numbered script is stored as command.N.script; for example, the second status run has
  // status.2.script.
  setScript(command + u'.' + QString::number(run), script);
}

QList<FakeKiv::Call> FakeKiv::calls() const {
  QFile file(path(QStringLiteral("calls.log")));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QList<Call> calls;
  // The log is split into records on one separator byte and each record into fields on another.
  // The first field is the working directory and the rest are the arguments.
  for (const QByteArray& record : file.readAll().split('\x1e')) {
    QList<QByteArray> fields = record.trimmed().split('\x1f');
    // Skips an empty record, such as the one left after a trailing separator.
    if (fields.size() < 2 && fields.value(0).isEmpty()) continue;
    Call call{QString::fromUtf8(fields.takeFirst()), {}};
    for (const QByteArray& field : fields) call.arguments.append(QString::fromUtf8(field));
    calls.append(call);
  }
  return calls;
}

QString FakeKiv::path(const QString& name) const { return dir_.filePath(name); }

void FakeKiv::touch(const QString& name) const {
  QFile file(path(name));
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot create file for fake kiv");
}

QString FakeKiv::executable() { return QStringLiteral(FAKE_KIV_PATH); }

}  // namespace kiv::tray::testing
