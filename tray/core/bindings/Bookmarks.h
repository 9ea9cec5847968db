// Folder access bookmarks: opaque bytes that resolve back to a folder and grant access to it
// where the platform confines the tray (security-scoped bookmarks). Where the platform has
// none, no bookmark is ever made or resolved, and access needs no starting.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace kiv::tray {

struct ResolvedBookmark {
  QString path;
  bool stale = false;  // the bytes should be made afresh
};

class Bookmarks {
 public:
  virtual ~Bookmarks() = default;
  virtual std::optional<QByteArray> create(const QString& folderPath) const = 0;
  virtual std::optional<ResolvedBookmark> resolve(const QByteArray& bookmark) const = 0;
  // Starts access to a resolved folder; false when refused.
  virtual bool startAccess(const QString& folderPath) const = 0;
  virtual void stopAccess(const QString& folderPath) const = 0;
};

// This platform's bookmarks.
std::shared_ptr<const Bookmarks> platformBookmarks();

}  // namespace kiv::tray
