/*
 * Exercises the runner against FakeKiv, whose scripts decide what kiv prints and how it exits. The
 * tests cover streaming line rules, both streams in one-shot runs, the arguments and working
 * directory kiv sees, launch failures, the executable search order and the server URL. The stream
 * helper also checks that no line arrives after finished.
 */
#include "bridge/CLIRunner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using testing::FakeKiv;
using testing::waitUntil;

struct StreamOutcome {
  QStringList lines;
  qint32 exitCode = 0;
  qint32 futureExitCode = 0;
};

// Drives a streaming run to its end; the exit status is read from the future only after the run
// object has gone.
StreamOutcome stream(const QStringList& arguments) {
  StreamOutcome outcome;
  std::optional<qint32> finished;
  CLIStreamingRun* run = CLIRunner::runStreaming(arguments, std::nullopt);
  // The future is taken at once, because the run deletes itself after finished and cannot be asked
  // later.
  QFuture<qint32> exitCode = run->exitCode();
  // Connections use a local context object, so they are dropped when this function returns, since
  // the lambdas capture its locals.
  QObject context;
  QObject::connect(run, &CLIStreamingRun::lineReceived, &context, [&](const QString& line) {
    EXPECT_FALSE(finished) << "line after finished: " << line.toStdString();
    outcome.lines << line;
  });
  QObject::connect(run, &CLIStreamingRun::finished, &context,
                   [&](qint32 code) { finished = code; });
  EXPECT_TRUE(waitUntil([&] { return finished.has_value(); }));
  // Runs the pending deleteLater of the run, so the result read next comes from the future after
  // the object is gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  outcome.exitCode = finished.value_or(-99);
  outcome.futureExitCode = exitCode.result();
  return outcome;
}

TEST(CLIRunnerTest, StreamingLineRules) {
  struct Case {
    const char* name;
    QString script;
    QStringList lines;
    qint32 exitCode;
  };
  // The expected lines show the runner's rules. CRLF ends are trimmed, and a last line without a
  // line feed still arrives. A character split across writes is joined, blank lines vanish, and an
  // invalid UTF-8 line is dropped while its neighbours stay. Two million characters of standard
  // error do not stall the run.
  const Case cases[] = {
      {"crlf",
       R"(raw {"type":"a"}\r\n{"type":"b"}\r\n)",
       {R"({"type":"a"})", R"({"type":"b"})"},
       0},
      {"last line without line feed", "out first\nraw last\nexit 1\n", {"first", "last"}, 1},
      {"split inside a UTF-8 character",
       "raw {\"file\":\"caf\\xc3\nsleep 150\nraw \\xa9 ok\"}\\n{\"n\":\nsleep 150\nraw 2}\\n\n",
       {QString::fromUtf8(R"({"file":"café ok"})"), R"({"n":2})"},
       0},
      {"blank lines skipped", R"(raw \n   \n\t\r\n  x  \n)", {"x"}, 0},
      {"invalid UTF-8 line dropped", R"(raw bad\xff\nok\n)", {"ok"}, 0},
      {"large standard error", "errfill 2000000\nout done\nexit 3\n", {"done"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKiv fake;
    fake.setScript("sync", c.script);
    StreamOutcome outcome = stream({"sync", "/folder", "--json"});
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.futureExitCode, c.exitCode);
  }
}

TEST(CLIRunnerTest, StreamingDeliversLinesWhileKivRuns) {
  FakeKiv fake;
  fake.setScript("sync", "out one\nwaitfile " + fake.path("go") + "\nout two\nexit 4\n");
  CLIStreamingRun* run = CLIRunner::runStreaming({"sync"}, std::nullopt);
  QFuture<qint32> exitCode = run->exitCode();
  QStringList lines;
  QObject context;
  QObject::connect(run, &CLIStreamingRun::lineReceived, &context,
                   [&](const QString& line) { lines << line; });
  // After the first line, a further 100 ms wait shows that the second line is held back until the
  // "go" file is touched, and the future is still open.
  ASSERT_TRUE(waitUntil([&] { return !lines.isEmpty(); }));
  QTest::qWait(100);
  EXPECT_EQ(lines, QStringList{"one"});
  EXPECT_FALSE(exitCode.isFinished());
  fake.touch("go");
  EXPECT_EQ(testing::awaitResult(exitCode), 4);
  EXPECT_EQ(lines, QStringList({"one", "two"}));
}

TEST(CLIRunnerTest, OneShotCollectsBothStreams) {
  FakeKiv fake;
  fake.setScript("status", "out {\"type\":\"status\"}\nerrfill 2000000\nerr tail\nexit 2\n");
  fake.setScript("repos", "raw ok\\xff\nerr fine\n");
  CLIRunOutcome status = CLIRunner::run({"status"}, std::nullopt);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->standardOutput, "{\"type\":\"status\"}\n");
  // The expected size is the 2,000,000 characters asked for plus the five of "tail\n", so nothing
  // was cut off.
  EXPECT_EQ(status->standardError.size(), 2000000 + 5);
  EXPECT_TRUE(status->standardError.endsWith("tail\n"));
  EXPECT_EQ(status->exitCode, 2);

  CLIRunOutcome repos = CLIRunner::run({"repos"}, std::nullopt);
  ASSERT_TRUE(repos.has_value());
  EXPECT_EQ(repos->standardOutput, "");  // not UTF-8
  EXPECT_EQ(repos->standardError, "fine\n");

  // The expectations show that the next run exits 7 and the one after goes back to the script that
  // exits 2.
  fake.setScript("status", 2, "exit 7\n");  // the stand-in's per-run scripts
  EXPECT_EQ(CLIRunner::run({"status"}, std::nullopt)->exitCode, 7);
  EXPECT_EQ(CLIRunner::run({"status"}, std::nullopt)->exitCode, 2);
}

TEST(CLIRunnerTest, ArgumentVectorAndWorkingDirectory) {
  FakeKiv fake;
  QTemporaryDir folder;
  ASSERT_TRUE(CLIRunner::run({"whoami", "--json"}, QString("http://srv")).has_value());
  ASSERT_TRUE(CLIRunner::run({"logout"}, std::nullopt, folder.path()).has_value());
  ASSERT_TRUE(CLIRunner::run({"logout"}, QString()).has_value());
  stream({"sync", "a b", "--only", "x"});

  QList<FakeKiv::Call> calls = fake.calls();
  // Four calls are recorded in order: three one-shot runs and then the streaming run made through
  // stream.
  ASSERT_EQ(calls.size(), 4);
  EXPECT_EQ(calls[0].arguments, QStringList({"--server", "http://srv", "whoami", "--json"}));
  EXPECT_EQ(calls[0].workingDirectory, QDir::currentPath());
  EXPECT_EQ(calls[1].arguments, QStringList({"logout"}));
  EXPECT_EQ(QDir(calls[1].workingDirectory).canonicalPath(), QDir(folder.path()).canonicalPath());
  EXPECT_EQ(calls[2].arguments, QStringList({"--server", "", "logout"}));
  EXPECT_EQ(calls[3].arguments, QStringList({"sync", "a b", "--only", "x"}));
}

TEST(CLIRunnerTest, KivThatCannotStart) {
  QTemporaryDir dir;
  // The second candidate exists but is never made executable, so both a missing and a
  // non-executable kiv must fail.
  QString notExecutable = dir.filePath("kiv");
  QFile(notExecutable).open(QIODevice::WriteOnly);
  for (const QString& path : {dir.filePath("missing"), notExecutable}) {
    SCOPED_TRACE(path.toStdString());
    CLIRunner::setExecutableOverride(path);
    CLIRunOutcome outcome = CLIRunner::run({"whoami"}, std::nullopt);
    EXPECT_FALSE(outcome.has_value());
    StreamOutcome streamed = stream({"sync"});
    EXPECT_TRUE(streamed.lines.isEmpty());
    EXPECT_EQ(streamed.exitCode, -1);
    EXPECT_EQ(streamed.futureExitCode, -1);
  }
  // The override outlives the test, so it is cleared here for later tests.
  CLIRunner::setExecutableOverride(std::nullopt);
}

// Restores PATH and the current directory.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = qgetenv("PATH");
    savedDir_ = QDir::currentPath();
  }
  void TearDown() override {
    qputenv("PATH", savedPath_);
    QDir::setCurrent(savedDir_);
  }
  // Writes a one-line shell script named kiv in dir, executable by its owner only when asked, and
  // returns its path.
  QString makeKiv(const QString& dir, bool executable) {
    QDir().mkpath(dir);
    QFile file(QDir(dir).filePath("kiv"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    if (executable) file.setPermissions(file.permissions() | QFile::ExeOwner);
    return file.fileName();
  }
  QByteArray savedPath_;
  QString savedDir_;
};

TEST_F(LookupTest, SearchOrder) {
  QTemporaryDir tmp;
  QString app = tmp.filePath("app"), fixed = tmp.filePath("fixed"), onPath = tmp.filePath("bin");
  QString besideApp = makeKiv(app, false);
  QString fixedKiv = makeKiv(fixed, false);  // existence is enough at the fixed paths
  QString pathKiv = makeKiv(onPath, true);
  // PATH holds only the directory with the executable kiv, so the third lookup can find it only
  // there.
  qputenv("PATH", QFile::encodeName(onPath));

  // Each step removes the earlier candidate: beside the app first, then the first existing fixed
  // path after a missing one, then PATH.
  EXPECT_EQ(CLIRunner::resolveExecutablePathIn(app, {fixedKiv}), besideApp);
  EXPECT_EQ(
      CLIRunner::resolveExecutablePathIn(tmp.filePath("none"), {"/nonexistent/kiv", fixedKiv}),
      fixedKiv);
  EXPECT_EQ(CLIRunner::resolveExecutablePathIn(tmp.filePath("none"), {"/nonexistent/kiv"}),
            pathKiv);
}

TEST_F(LookupTest, NeverRunsKivFromTheCurrentDirectory) {
  QTemporaryDir tmp;
  makeKiv(tmp.path(), true);
  QDir::setCurrent(tmp.path());
  // Each PATH names the current directory only through an empty, relative or dot entry, and "bin"
  // is relative too, so a kiv there must never be found.
  for (const char* path : {"", ".", ":.:", "bin:./"}) {
    SCOPED_TRACE(path);
    qputenv("PATH", path);
    EXPECT_EQ(CLIRunner::resolveExecutablePathIn(QString(), {}), std::nullopt);
  }
}

TEST(CLIRunnerTest, DefaultServerURL) {
  QByteArray saved = qgetenv("KIV_SERVER");
  qputenv("KIV_SERVER", "http://self.hosted:8080");
  EXPECT_EQ(defaultServerURL(), "http://self.hosted:8080");
  qputenv("KIV_SERVER", "");
  EXPECT_EQ(defaultServerURL(), KIV_DEFAULT_SERVER_URL);
  qunsetenv("KIV_SERVER");
  EXPECT_EQ(defaultServerURL(), KIV_DEFAULT_SERVER_URL);
  if (!saved.isNull()) qputenv("KIV_SERVER", saved);
}

}  // namespace
}  // namespace kiv::tray
