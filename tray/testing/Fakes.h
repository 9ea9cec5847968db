// In-memory stand-ins for the tray's capability interfaces, recording what they were asked.
// Use them on the main thread; like the real ones, their futures finish later (on the next turn
// of the event loop), never before the caller has continued.
#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

#include "bindings/Bookmarks.h"
#include "bindings/FolderConfigReader.h"
#include "bridge/CLIAuth.h"
#include "bridge/RepoCLI.h"

namespace kiv::tray::testing {

// The shared promise lives in the timer's lambda until the next turn of the event loop. The future
// therefore never finishes before the caller has continued, and it then holds a copy of the value.
template <class T>
QFuture<T> finishLater(T value) {
  auto promise = std::make_shared<QPromise<T>>();
  promise->start();
  QFuture<T> future = promise->future();
  QTimer::singleShot(0, QCoreApplication::instance(), [promise, value] {
    promise->addResult(value);
    promise->finish();
  });
  return future;
}

// Answers each run by its first argument ("whoami", "login", ...); unanswered commands exit 0
// with no output.
class ScriptedAuthCLI final : public CLIAuthRunning {
 public:
  // Builds a run that started and exited with the given code and output.
  static CLIRunOutcome exited(qint32 code, const QString& out = {}, const QString& err = {}) {
    return CLIAuthResult{out, err, code};
  }
  // Builds the outcome of a kiv that could not be launched.
  static CLIRunOutcome notStarted() { return std::unexpected(CLILaunchError{"no kiv"}); }
  // Builds an auth event line; the username is empty unless given.
  static QString authEvent(const QString& state, const QString& email, const QString& name = {}) {
    return QStringLiteral(R"({"type":"auth","authState":"%1","email":"%2","username":"%3"})")
        .arg(state, email, name);
  }

  void answer(const QString& command, CLIRunOutcome outcome) { answers[command] = outcome; }
  // The recorded calls whose first argument is the command, in call order.
  QList<QStringList> callsOf(const QString& command) const {
    QList<QStringList> matching;
    for (const QStringList& call : calls) {
      if (call.value(0) == command) matching.append(call);
    }
    return matching;
  }

  QFuture<CLIRunOutcome> run(const QStringList& arguments) override {
    calls.append(arguments);
    // Commands without a scripted answer finish as exit 0 with empty output. A call with no
    // arguments is looked up under the empty string.
    return finishLater(answers.value(arguments.value(0), exited(0)));
  }

  QHash<QString, CLIRunOutcome> answers;
  QList<QStringList> calls;
};

class ScriptedRepoCLI final : public RepoCLIRunning {
 public:
  struct InitCall {
    QString folderPath;
    QString slug;
    std::optional<QString> displayName;
    bool force = false;
  };

  QFuture<std::optional<QList<RepoInfo>>> listRepos() override {
    ++listCalls;
    return finishLater(repos);
  }
  QFuture<RepoCLIOutcome> initFolder(const QString& folderPath, const QString& slug,
                                     const std::optional<QString>& displayName,
                                     bool force) override {
    // Every call is recorded. repoAfterInit joins the listed repos only when the scripted outcome
    // is ok, so the next listRepos shows the new repo.
    initCalls.append({folderPath, slug, displayName, force});
    if (initOutcome.kind == RepoCLIOutcome::Kind::Ok && repoAfterInit)
      repos->append(*repoAfterInit);
    return finishLater(initOutcome);
  }

  // An empty list by default, as for a signed-in account with no repos.
  std::optional<QList<RepoInfo>> repos = QList<RepoInfo>{};
  RepoCLIOutcome initOutcome = RepoCLIOutcome::ok();
  std::optional<RepoInfo> repoAfterInit;  // listed once a binding succeeded (a new repo)
  int listCalls = 0;
  QList<InitCall> initCalls;
};

class FakeConfigReader final : public FolderConfigReading {
 public:
  // A folder missing from links reads as unbound.
  std::optional<FolderIdentity> readConfig(const QString& folderPath) const override {
    auto it = links.constFind(folderPath);
    if (it == links.cend()) return std::nullopt;
    return *it;
  }
  QHash<QString, FolderIdentity> links;
};

// Bookmarks whose bytes are "bm:" and the folder's path.
class FakeBookmarks final : public Bookmarks {
 public:
  // Any path gives a bookmark. resolve strips the 3-byte prefix back off and sets the second field
  // to false.
  std::optional<QByteArray> create(const QString& folderPath) const override {
    return "bm:" + folderPath.toUtf8();
  }
  std::optional<ResolvedBookmark> resolve(const QByteArray& bookmark) const override {
    if (!bookmark.startsWith("bm:")) return std::nullopt;
    return ResolvedBookmark{QString::fromUtf8(bookmark.mid(3)), false};
  }
  // Access is always granted. Each start and stop is recorded so tests can check that they pair
  // up.
  bool startAccess(const QString& folderPath) const override {
    started.append(folderPath);
    return true;
  }
  void stopAccess(const QString& folderPath) const override { stopped.append(folderPath); }

  // Mutable because the interface methods that record calls are const.
  mutable QStringList started;
  mutable QStringList stopped;
};

}  // namespace kiv::tray::testing
