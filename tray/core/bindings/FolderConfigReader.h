// Reads which repo a folder is bound to from its .kiv/config (written by kiv).
#pragma once

#include <QString>
#include <optional>

namespace kiv::tray {

struct FolderIdentity {
  QString repoId;
  QString slug;  // the repoId when the file names no slug
  bool operator==(const FolderIdentity&) const = default;
};

class FolderConfigReading {
 public:
  virtual ~FolderConfigReading() = default;
  // The folder's repo; nothing when the file is unreadable, malformed or names no repoId.
  virtual std::optional<FolderIdentity> readConfig(const QString& folderPath) const = 0;
};

class FolderConfigReader final : public FolderConfigReading {
 public:
  std::optional<FolderIdentity> readConfig(const QString& folderPath) const override;
};

}  // namespace kiv::tray
