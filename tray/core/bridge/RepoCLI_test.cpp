/*
 * Table tests of the pure halves of RepoCLI, plus one run against a fake kiv that checks the
 * arguments kiv receives and the thread the results arrive on. Each table case is traced by name,
 * so a failing case names itself.
 */
#include "bridge/RepoCLI.h"

#include <gtest/gtest.h>

#include <QThread>

#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

// A finished run with the given exit code and outputs; standard error defaults to empty.
CLIRunOutcome exited(qint32 code, QString out, QString err = {}) {
  return CLIAuthResult{std::move(out), std::move(err), code};
}
// A launch error stands for a run that never started, which every pure half must turn into its
// failure value.
const CLIRunOutcome kNotStarted = std::unexpected(CLILaunchError{"no such file"});

TEST(RepoCLITest, ReposFromRun) {
  using Repos = QList<RepoInfo>;
  struct Case {
    const char* name;
    CLIRunOutcome run;
    std::optional<Repos> repos;
  };
  // The cases cover entry filtering, the choice among several events, the missing and null list,
  // and runs that yield nothing.
  const Case cases[] = {
      {"entries without id or slug dropped, defaults filled",
       exited(0, R"({"type":"repos","repos":[)"
                 R"({"id":"1","slug":"a","name":"A","visibility":"private"},)"
                 R"({"id":"2","name":"no slug"},{"slug":"no-id"},{"id":"3","slug":"c"}]})"),
       Repos{{"1", "a", "A", "private"}, {"3", "c", "c", "public"}}},
      {"first repos event with a list of objects wins",
       exited(0,
              "{\"type\":\"info\",\"message\":\"x\"}\r\n{\"type\":\"repos\",\"repos\":[1]}\n"
              "{\"type\":\"repos\",\"repos\":[{\"id\":\"9\",\"slug\":\"z\"}]}\n"
              "{\"type\":\"repos\",\"repos\":[{\"id\":\"8\",\"slug\":\"y\"}]}\n"),
       Repos{{"9", "z", "z", "public"}}},
      {"no repos yet: the key is left out", exited(0, R"({"type":"repos","protocol":1})"), Repos{}},
      {"null list", exited(0, R"({"type":"repos","repos":null})"), Repos{}},
      {"no repos event", exited(0, R"({"type":"info","message":"No repos yet."})"), std::nullopt},
      {"non-zero exit", exited(2, R"({"type":"repos","repos":[{"id":"1","slug":"a"}]})"),
       std::nullopt},
      {"not started", kNotStarted, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reposFromRun(c.run), c.repos);
  }
}

TEST(RepoCLITest, InitFolderArguments) {
  QStringList base{"init", "/f", "--repo", "s", "--json"};
  EXPECT_EQ(initFolderArguments("/f", "s", std::nullopt, false), base);
  // An empty display name must build the same arguments as none.
  EXPECT_EQ(initFolderArguments("/f", "s", QString(""), false), base);
  EXPECT_EQ(initFolderArguments("/f", "s", QString("My Repo"), true),
            base + QStringList({"--name", "My Repo", "--force"}));
  EXPECT_EQ(initFolderArguments("/f", "s", std::nullopt, true), base + QStringList({"--force"}));
}

TEST(RepoCLITest, InitFolderOutcome) {
  const std::string errorEvent =
      R"({"type":"error","error":"already linked","code":"already_linked"})";
  struct Case {
    const char* name;
    CLIRunOutcome run;
    RepoCLIOutcome outcome;
  };
  // The cases follow the precedence: exit 0, then exit 2, then the error event, then trimmed
  // standard error, then the exit code fallback.
  const Case cases[] = {
      {"ok", exited(0, R"({"type":"complete","message":"Initialized .kiv repository"})"),
       RepoCLIOutcome::ok()},
      {"exit 2 whatever it printed", exited(2, QString::fromStdString(errorEvent), "x"),
       RepoCLIOutcome::authRequired()},
      {"error event", exited(1, QString::fromStdString(errorEvent), "stderr"),
       RepoCLIOutcome::failed("already linked")},
      {"standard error trimmed", exited(3, "{\"type\":\"error\",\"error\":\"\"}", "\n boom \n"),
       RepoCLIOutcome::failed("boom")},
      {"nothing printed", exited(1, "", " \n"), RepoCLIOutcome::failed("init failed (exit 1)")},
      {"not started", kNotStarted, RepoCLIOutcome::failed("Could not run the kiv CLI")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(initFolderOutcome(c.run), c.outcome);
  }
}

// The fake answers each subcommand with its script: a repos list for "repos", and an error event
// with exit 1 for "init".
TEST(RepoCLITest, RunsKivAndDeliversOnTheMainThread) {
  testing::FakeKiv fake;
  fake.setScript("repos", R"(out {"type":"repos","repos":[{"id":"1","slug":"a"}]})");
  fake.setScript("init", "out {\"type\":\"error\",\"error\":\"nope\"}\nexit 1\n");
  RepoCLI cli(QString("http://srv"));

  QThread* ranOn = nullptr;
  QObject receiver;
  std::optional<std::optional<QList<RepoInfo>>> listed;
  // Passing the receiver makes the continuation run on the receiver's thread, which the test
  // checks against its own.
  cli.listRepos().then(&receiver, [&](std::optional<QList<RepoInfo>> repos) {
    ranOn = QThread::currentThread();
    listed = repos;
  });
  ASSERT_TRUE(testing::waitUntil([&] { return listed.has_value(); }));
  EXPECT_EQ(ranOn, QThread::currentThread());
  // The entry has no name or visibility, so the slug and "public" fill them in.
  EXPECT_EQ(*listed, (QList<RepoInfo>{{"1", "a", "a", "public"}}));

  EXPECT_EQ(testing::awaitResult(cli.initFolder("/f", "s", QString("N"), true)),
            RepoCLIOutcome::failed("nope"));
  QList<testing::FakeKiv::Call> calls = fake.calls();
  ASSERT_EQ(calls.size(), 2);
  // The server URL reaches kiv as "--server" ahead of the subcommand and its arguments.
  EXPECT_EQ(calls[0].arguments, QStringList({"--server", "http://srv", "repos", "--json"}));
  EXPECT_EQ(calls[1].arguments, QStringList({"--server", "http://srv", "init", "/f", "--repo", "s",
                                             "--json", "--name", "N", "--force"}));
}

}  // namespace
}  // namespace kiv::tray
