// One folder bound to one server repo, and the stored form of the list of them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace kiv::tray {

struct RepoBinding {
  QString repoId;  // empty while the repo is not known (the folder must be re-linked)
  QString slug;
  QString displayName;
  QString folderPath;                  // absolute
  std::optional<QByteArray> bookmark;  // folder access bookmark, where the platform has them
  bool needsRelink = false;

  // `repoId` when not empty, else `folderPath`.
  QString id() const { return repoId.isEmpty() ? folderPath : repoId; }

  bool operator==(const RepoBinding&) const = default;
};

// The stored form: a compact JSON array of objects with "repoId", "slug", "displayName",
// "folderPath", "needsRelink" and, only when present, "bookmark" as Base64.
QByteArray encodeBindings(const QList<RepoBinding>& bindings);
// All or nothing: a missing or ill-typed key in any object (or a bad bookmark) gives nothing.
std::optional<QList<RepoBinding>> decodeBindings(const QByteArray& blob);

}  // namespace kiv::tray
