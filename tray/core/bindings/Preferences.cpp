/*
 * Opens the default settings store and reads the legacy single-folder bookmark kept in it.
 * legacyFolderURL resolves those bytes through the Bookmarks object; when the result is stale, it
 * tries to store fresh bytes before returning the resolved path as a local file URL.
 */
#include "bindings/Preferences.h"

#include "bindings/SettingsKeys.h"

namespace kiv::tray {

std::shared_ptr<QSettings> openDefaultSettings() {
  return std::make_shared<QSettings>(QStringLiteral("Kiv"), QStringLiteral("KivTray"));
}

Preferences::Preferences(std::shared_ptr<QSettings> defaults,
                         std::shared_ptr<const Bookmarks> bookmarks)
    : defaults_(std::move(defaults)), bookmarks_(std::move(bookmarks)) {}

std::optional<QByteArray> Preferences::legacyBookmark() const {
  QVariant value = defaults_->value(QLatin1String(settings::kFolderBookmark));
  // An invalid value means the key is absent; any stored value is converted to bytes.
  if (!value.isValid()) return std::nullopt;
  return value.toByteArray();
}

std::optional<QUrl> Preferences::legacyFolderURL() const {
  std::optional<QByteArray> bytes = legacyBookmark();
  if (!bytes) return std::nullopt;
  std::optional<ResolvedBookmark> resolved = bookmarks_->resolve(*bytes);
  if (!resolved) return std::nullopt;
  // If create fails, the old bytes remain, and the resolved path is still returned.
  if (resolved->stale) {
    if (std::optional<QByteArray> fresh = bookmarks_->create(resolved->path)) {
      // Nothing calls sync here, so the write reaches the file whenever QSettings next flushes.
      defaults_->setValue(QLatin1String(settings::kFolderBookmark), *fresh);
    }
  }
  return QUrl::fromLocalFile(resolved->path);
}

}  // namespace kiv::tray
