/*
 * Tests FolderConfigReader against real .kiv/config files written into temporary folders. It also
 * tests how Preferences reads the legacy folder bookmark, both with a fake Bookmarks object and
 * with the platform's own. Each case gets a fresh temporary folder or settings file.
 */
#include "bindings/FolderConfigReader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "bindings/Preferences.h"
#include "bindings/SettingsKeys.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

TEST(FolderConfigReaderTest, ReadsRepoIdAndSlug) {
  struct Case {
    const char* name;
    std::optional<QByteArray> config;  // none: no .kiv/config at all
    std::optional<FolderIdentity> identity;
  };
  // Each case pairs a file body with the identity expected: an empty slug text is kept, an empty
  // repoId is refused, a wrongly typed repoId or slug rejects the whole file, and unknown keys
  // such as "extra" are ignored.
  const Case cases[] = {
      {"both", R"({"version":1,"serverUrl":"https://x","repoId":"r1","slug":"s1","extra":[1]})",
       FolderIdentity{"r1", "s1"}},
      {"no slug: the repoId twice", "{\n  \"version\": 1,\n  \"repoId\": \"r1\"\n}",
       FolderIdentity{"r1", "r1"}},
      {"null slug", R"({"repoId":"r1","slug":null})", FolderIdentity{"r1", "r1"}},
      {"empty slug kept", R"({"repoId":"r1","slug":""})", FolderIdentity{"r1", ""}},
      {"empty repoId", R"({"repoId":"","slug":"s"})", std::nullopt},
      {"no repoId", R"({"version":1,"slug":"s"})", std::nullopt},
      {"repoId not a text", R"({"repoId":7,"slug":"s"})", std::nullopt},
      {"slug not a text", R"({"repoId":"r","slug":7})", std::nullopt},
      {"malformed", "{\"repoId\":", std::nullopt},
      {"not an object", R"(["r1"])", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir folder;
    if (c.config) {
      // The .kiv folder is created only when a config is written, so the "missing file" case reads
      // a folder with nothing in it.
      QDir(folder.path()).mkpath(".kiv");
      QFile file(folder.filePath(".kiv/config"));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(*c.config);
    }
    EXPECT_EQ(FolderConfigReader().readConfig(folder.path()), c.identity);
  }
}

// Resolves "old" and "stale" bookmarks to fixed folders; creating fresh bytes may fail.
class FakeBookmarks final : public Bookmarks {
 public:
  std::optional<QByteArray> create(const QString& path) const override {
    if (!canCreate) return std::nullopt;
    // The fresh bytes embed the path, so a test can see which folder the renewal used.
    return "fresh:" + path.toUtf8();
  }
  std::optional<ResolvedBookmark> resolve(const QByteArray& bookmark) const override {
    if (bookmark == "old") return ResolvedBookmark{"/legacy/Kiv", false};
    if (bookmark == "stale") return ResolvedBookmark{"/legacy/Moved", true};
    return std::nullopt;
  }
  bool startAccess(const QString&) const override { return true; }
  void stopAccess(const QString&) const override {}
  bool canCreate = true;
};

TEST(PreferencesTest, LegacyFolderURL) {
  struct Case {
    const char* name;
    std::optional<QByteArray> stored;
    bool canCreate;
    std::optional<QUrl> url;
    std::optional<QByteArray> storedAfter;
  };
  // storedAfter is what the settings hold after legacyFolderURL: only a stale bookmark whose
  // renewal succeeds is replaced, while unresolvable bytes stay untouched.
  const Case cases[] = {
      {"no bookmark", std::nullopt, true, std::nullopt, std::nullopt},
      {"unresolvable", QByteArray("junk"), true, std::nullopt, QByteArray("junk")},
      {"fresh", QByteArray("old"), true, QUrl::fromLocalFile("/legacy/Kiv"), QByteArray("old")},
      {"stale is renewed", QByteArray("stale"), true, QUrl::fromLocalFile("/legacy/Moved"),
       QByteArray("fresh:/legacy/Moved")},
      {"stale kept when renewal fails", QByteArray("stale"), false,
       QUrl::fromLocalFile("/legacy/Moved"), QByteArray("stale")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    auto settings = testing::makeTempSettings(dir);
    if (c.stored) settings->setValue(QLatin1String(settings::kFolderBookmark), *c.stored);
    auto bookmarks = std::make_shared<FakeBookmarks>();
    bookmarks->canCreate = c.canCreate;
    Preferences preferences(settings, bookmarks);
    EXPECT_EQ(preferences.legacyFolderURL(), c.url);
    EXPECT_EQ(preferences.legacyBookmark(), c.storedAfter);
  }
}

TEST(PreferencesTest, NoBookmarksOnThisPlatform) {
  QTemporaryDir dir;
  auto settings = testing::makeTempSettings(dir);
  settings->setValue(QLatin1String(settings::kFolderBookmark), QByteArray("anything"));
  // The one-argument constructor uses platformBookmarks(); the test expects it to resolve and
  // create nothing, so even a stored value yields no URL.
  EXPECT_EQ(Preferences(settings).legacyFolderURL(), std::nullopt);
  EXPECT_EQ(platformBookmarks()->create(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace kiv::tray
