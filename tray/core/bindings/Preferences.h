// The tray's preferences: the settings store shared by the coordinator and the auth manager,
// and the folder of the old single-folder layout.
#pragma once

#include <QByteArray>
#include <QSettings>
#include <QUrl>
#include <memory>
#include <optional>

#include "bindings/Bookmarks.h"

namespace kiv::tray {

// The user's own settings store: organisation "Kiv", application "KivTray". Tests never call
// this; they hand in a QSettings on a temporary file.
std::shared_ptr<QSettings> openDefaultSettings();

// A small value: copies share one store. Use it on the main thread.
class Preferences {
 public:
  explicit Preferences(std::shared_ptr<QSettings> defaults,
                       std::shared_ptr<const Bookmarks> bookmarks = platformBookmarks());

  QSettings& defaults() const { return *defaults_; }
  const std::shared_ptr<QSettings>& sharedDefaults() const { return defaults_; }
  const std::shared_ptr<const Bookmarks>& bookmarks() const { return bookmarks_; }

  // The bytes stored under "kiv.folderBookmark"; nothing when absent.
  std::optional<QByteArray> legacyBookmark() const;

  // The folder the stored legacy bookmark resolves to; a stale bookmark is made afresh and
  // stored back (the old bytes stay when that fails). Nothing when there is no bookmark or it
  // does not resolve.
  std::optional<QUrl> legacyFolderURL() const;

 private:
  std::shared_ptr<QSettings> defaults_;
  std::shared_ptr<const Bookmarks> bookmarks_;
};

}  // namespace kiv::tray
