// The repo commands bridge: lists the user's repos and binds folders through kiv.
#pragma once

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "bridge/CLIResult.h"

namespace kiv::tray {

// One repo as kiv lists it. Identity is `id`.
struct RepoInfo {
  QString id;
  QString slug;
  QString name;
  QString visibility;
  bool operator==(const RepoInfo&) const = default;
};

// How binding a folder ended.
struct RepoCLIOutcome {
  enum class Kind { Ok, AuthRequired, Failed };

  static RepoCLIOutcome ok() { return {Kind::Ok, {}}; }
  static RepoCLIOutcome authRequired() { return {Kind::AuthRequired, {}}; }
  static RepoCLIOutcome failed(QString message) { return {Kind::Failed, std::move(message)}; }

  bool operator==(const RepoCLIOutcome&) const = default;

  Kind kind = Kind::Ok;
  QString message;  // for Failed only: shown to the user
};

// Neither operation fails: failures are an absent list or an outcome. Continue on the main
// thread with `future.then(receiver, ...)`.
class RepoCLIRunning {
 public:
  virtual ~RepoCLIRunning() = default;
  // The user's repos; nothing on any failure.
  virtual QFuture<std::optional<QList<RepoInfo>>> listRepos() = 0;
  // Binds `folderPath` to the repo `slug` (created by kiv when the user has none of that slug).
  virtual QFuture<RepoCLIOutcome> initFolder(const QString& folderPath, const QString& slug,
                                             const std::optional<QString>& displayName,
                                             bool force) = 0;
};

class RepoCLI final : public RepoCLIRunning {
 public:
  explicit RepoCLI(std::optional<QString> serverURL) : serverURL_(std::move(serverURL)) {}
  QFuture<std::optional<QList<RepoInfo>>> listRepos() override;
  QFuture<RepoCLIOutcome> initFolder(const QString& folderPath, const QString& slug,
                                     const std::optional<QString>& displayName,
                                     bool force) override;
  const std::optional<QString>& serverURL() const { return serverURL_; }

 private:
  std::optional<QString> serverURL_;
};

// The pure halves of the two operations.

// The list from a run of "repos --json": the first "repos" event. Entries without a text "id" or
// "slug" are dropped; "name" defaults to the slug, "visibility" to "public". kiv leaves the
// "repos" key out when the user has no repos, which reads as an empty list.
std::optional<QList<RepoInfo>> reposFromRun(const CLIRunOutcome& run);

// "init", folder, "--repo", slug, "--json", then "--name" and the name when it is not empty,
// then "--force" when asked.
QStringList initFolderArguments(const QString& folderPath, const QString& slug,
                                const std::optional<QString>& displayName, bool force);

// Exit 0 is ok, 2 authRequired; otherwise failed with kiv's "error" event message, else the
// trimmed standard error, else "init failed (exit N)". A run that could not start fails with
// "Could not run the kiv CLI".
RepoCLIOutcome initFolderOutcome(const CLIRunOutcome& run);

}  // namespace kiv::tray
