/*
 * Turns kiv runs into repo lists and folder-binding outcomes. Each RepoCLI method hands an
 * argument list and the stored server URL to CLIRunner::runInBackground, then chains a pure
 * function onto the future: reposFromRun for listing, initFolderOutcome for binding. The pure
 * halves look only at the run outcome, so they can be tested without launching kiv.
 */
#include "bridge/RepoCLI.h"

#include "bridge/CLIRunner.h"
#include "bridge/EventJson.h"
#include "bridge/ExitStatus.h"

namespace kiv::tray {
namespace {

// Returns nothing when the entry lacks a text id or slug, and the caller then drops it; for
// example {"id":"3","slug":"c"} becomes {3, c, c, public}.
std::optional<RepoInfo> repoFromObject(const QJsonObject& object) {
  auto id = textField(object, QStringLiteral("id"));
  auto slug = textField(object, QStringLiteral("slug"));
  if (!id || !slug) return std::nullopt;
  return RepoInfo{
      .id = *id,
      .slug = *slug,
      .name = textField(object, QStringLiteral("name")).value_or(*slug),
      .visibility =
          textField(object, QStringLiteral("visibility")).value_or(QStringLiteral("public")),
  };
}

}  // namespace

std::optional<QList<RepoInfo>> reposFromRun(const CLIRunOutcome& run) {
  // A run that exited non-zero gives no list, even if it printed a repos event, so exit 2 with a
  // full list still reads as nothing.
  if (!run || run->exitCode != kExitSuccess) return std::nullopt;
  for (const QJsonObject& event : jsonObjectLines(run->standardOutput)) {
    // A missing or non-text "type" reads as nothing, which never equals "repos", so such events
    // are skipped.
    if (textField(event, QStringLiteral("type")) != QStringLiteral("repos")) continue;
    QJsonValue repos = event.value(QStringLiteral("repos"));
    // An empty list is left out of the event (or written as null): the user has no repos yet.
    if (repos.isUndefined() || repos.isNull()) return QList<RepoInfo>{};
    auto objects = objectListField(event, QStringLiteral("repos"));
    // A "repos" value that is not purely objects, such as [1], skips only this event, and the
    // search goes on to a later "repos" event.
    if (!objects) continue;
    QList<RepoInfo> result;
    for (const QJsonObject& object : *objects) {
      if (auto repo = repoFromObject(object)) result.append(*repo);
    }
    return result;
  }
  // No usable "repos" event gives nothing, which callers must keep apart from an empty list.
  return std::nullopt;
}

QStringList initFolderArguments(const QString& folderPath, const QString& slug,
                                const std::optional<QString>& displayName, bool force) {
  QStringList arguments{QStringLiteral("init"), folderPath, QStringLiteral("--repo"), slug,
                        QStringLiteral("--json")};
  // An empty name is treated like no name, so no bare "--name" is passed.
  if (displayName && !displayName->isEmpty()) arguments << QStringLiteral("--name") << *displayName;
  if (force) arguments << QStringLiteral("--force");
  return arguments;
}

RepoCLIOutcome initFolderOutcome(const CLIRunOutcome& run) {
  if (!run) return RepoCLIOutcome::failed(QStringLiteral("Could not run the kiv CLI"));
  if (run->exitCode == kExitSuccess) return RepoCLIOutcome::ok();
  // Exit 2 is checked before any printed error, so a sign-in failure is never reported as a plain
  // failure.
  if (run->exitCode == kExitNotSignedIn) return RepoCLIOutcome::authRequired();
  // As the tests show, an error event whose text is empty falls through to standard error.
  if (auto message = findErrorMessage(run->standardOutput)) return RepoCLIOutcome::failed(*message);
  QString standardError = run->standardError.trimmed();
  if (!standardError.isEmpty()) return RepoCLIOutcome::failed(standardError);
  // The last fallback, e.g. exit 1 with standard error " \n" gives "init failed (exit 1)".
  return RepoCLIOutcome::failed(QStringLiteral("init failed (exit %1)").arg(run->exitCode));
}

QFuture<std::optional<QList<RepoInfo>>> RepoCLI::listRepos() {
  // Neither future fails: an absent list or a Failed outcome stands for every failure.
  return CLIRunner::runInBackground({QStringLiteral("repos"), QStringLiteral("--json")}, serverURL_)
      .then(reposFromRun);
}

QFuture<RepoCLIOutcome> RepoCLI::initFolder(const QString& folderPath, const QString& slug,
                                            const std::optional<QString>& displayName, bool force) {
  return CLIRunner::runInBackground(initFolderArguments(folderPath, slug, displayName, force),
                                    serverURL_)
      .then(initFolderOutcome);
}

}  // namespace kiv::tray
