// Platforms without folder access bookmarks: the tray works from plain paths.
#include "bindings/Bookmarks.h"

namespace kiv::tray {
namespace {

class NoBookmarks final : public Bookmarks {
 public:
  std::optional<QByteArray> create(const QString&) const override { return std::nullopt; }
  std::optional<ResolvedBookmark> resolve(const QByteArray&) const override { return std::nullopt; }
  bool startAccess(const QString&) const override { return true; }
  void stopAccess(const QString&) const override {}
};

}  // namespace

std::shared_ptr<const Bookmarks> platformBookmarks() {
  static const auto bookmarks = std::make_shared<const NoBookmarks>();
  return bookmarks;
}

}  // namespace kiv::tray
