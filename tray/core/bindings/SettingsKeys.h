// The tray's settings keys (QSettings, organisation "Kiv", application "KivTray").
#pragma once

namespace kiv::tray::settings {

inline constexpr char kRepoBindings[] = "kiv.repoBindings";
inline constexpr char kRepoBindingsMigrated[] = "kiv.repoBindings.migrated";
inline constexpr char kFolderBookmark[] = "kiv.folderBookmark";
inline constexpr char kUserEmail[] = "kiv.userEmail";
inline constexpr char kUsername[] = "kiv.username";

}  // namespace kiv::tray::settings
