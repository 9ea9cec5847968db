/*
 * Tests BindingStore against a QSettings on a temporary file and a fake config reader. The tests
 * cover a round trip that includes a Base64 bookmark, all-or-nothing decoding, the fallback of a
 * binding's id to its folder, and migration of linked and unlinked legacy folders. They also check
 * that migration runs once and never touches an existing list.
 */
#include "bindings/BindingStore.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "bindings/SettingsKeys.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

// Answers from a fixed map and records the folders it was asked about.
class FakeConfigReader final : public FolderConfigReading {
 public:
  // Every path asked about is recorded, even unknown ones, so tests can check whether the reader
  // was consulted and with which exact path.
  std::optional<FolderIdentity> readConfig(const QString& folderPath) const override {
    asked.append(folderPath);
    if (!identities.contains(folderPath)) return std::nullopt;
    return identities.value(folderPath);
  }
  QHash<QString, FolderIdentity> identities;
  // It is mutable because readConfig is const.
  mutable QStringList asked;
};

class BindingStoreTest : public ::testing::Test {
 protected:
  // Each call makes a new store over the same settings and reader, so state carries over only
  // through the settings.
  BindingStore makeStore() { return BindingStore(settings_, reader_); }
  QVariant raw(const char* key) { return settings_->value(QLatin1String(key)); }

  QTemporaryDir dir_;
  std::shared_ptr<QSettings> settings_ = testing::makeTempSettings(dir_);
  std::shared_ptr<FakeConfigReader> reader_ = std::make_shared<FakeConfigReader>();
};

// The positional order is repoId, slug, displayName, folderPath, bookmark, needsRelink. The
// bookmark holds a zero byte and 0xff, so the length of 8 is given explicitly, which shows that
// non-text bytes survive Base64.
const RepoBinding kWithBookmark{"r1", "one", "One", "/home/u/One", QByteArray("\x00\xff bytes", 8),
                                false};
// An empty repo and slug, no bookmark and needsRelink set: the shape that migration gives an
// unlinked folder.
const RepoBinding kRelink{"", "", "Two", "/home/u/Two", std::nullopt, true};

TEST_F(BindingStoreTest, RoundTripThroughTheSettingsFile) {
  makeStore().save({kWithBookmark, kRelink});
  // A second QSettings on the same file checks that the list reached the file, not only the first
  // object's cache.
  auto reopened = std::make_shared<QSettings>(settings_->fileName(), QSettings::IniFormat);
  EXPECT_EQ(BindingStore(reopened, reader_).load(), (QList<RepoBinding>{kWithBookmark, kRelink}));

  QJsonArray stored = QJsonDocument::fromJson(raw(settings::kRepoBindings).toByteArray()).array();
  ASSERT_EQ(stored.size(), 2);
  EXPECT_EQ(stored[0].toObject()["bookmark"].toString(),
            QByteArray("\x00\xff bytes", 8).toBase64());
  // An absent bookmark is omitted, not written as null.
  EXPECT_FALSE(stored[1].toObject().contains("bookmark"));
  EXPECT_EQ(stored[1].toObject()["needsRelink"], true);
}

TEST_F(BindingStoreTest, DecodingIsAllOrNothing) {
  const QByteArray good =
      R"({"repoId":"r","slug":"s","displayName":"d","folderPath":"/f","needsRelink":false})";
  struct Case {
    const char* name;
    QByteArray blob;
    qsizetype loaded;
  };
  // The loaded column is the number of bindings expected: a single bad entry anywhere drops the
  // result to 0.
  const Case cases[] = {
      {"valid", "[" + good + "," + good + "]", 2},
      {"null bookmark is none",
       R"([{"repoId":"r","slug":"s","displayName":"d","folderPath":"/f","needsRelink":true,)"
       R"("bookmark":null}])",
       1},
      {"one object lacks needsRelink",
       "[" + good + R"(,{"repoId":"r","slug":"s","displayName":"d","folderPath":"/g"}])", 0},
      {"ill-typed key",
       R"([{"repoId":1,"slug":"s","displayName":"d","folderPath":"/f","needsRelink":false}])", 0},
      {"bookmark not Base64",
       R"([{"repoId":"r","slug":"s","displayName":"d","folderPath":"/f","needsRelink":false,)"
       R"("bookmark":"*?"}])",
       0},
      {"not an array", good, 0},
      {"not JSON", "garbage", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw blob is written straight to the key, bypassing save, so malformed data can be
    // stored.
    settings_->setValue(QLatin1String(settings::kRepoBindings), c.blob);
    EXPECT_EQ(makeStore().load().size(), c.loaded);
  }
}

TEST_F(BindingStoreTest, IdentityFallsBackToTheFolder) {
  RepoBinding other = kRelink;
  other.folderPath = "/home/u/Three";
  // The test expects id to be the repoId when one is set and the folder path when it is empty, so
  // two unlinked bindings differ only by folder.
  EXPECT_EQ(kWithBookmark.id(), "r1");
  EXPECT_EQ(kRelink.id(), "/home/u/Two");
  EXPECT_NE(kRelink.id(), other.id());
}

TEST_F(BindingStoreTest, MigrationOfALinkedLegacyFolder) {
  reader_->identities.insert("/legacy/Kiv", {"r9", "nine"});
  QList<RepoBinding> result = makeStore().migrateIfNeeded(QString("/legacy/Kiv"), QByteArray("bm"));
  // The display name comes from the slug "nine", not from the folder's name "Kiv".
  QList<RepoBinding> want{{"r9", "nine", "nine", "/legacy/Kiv", QByteArray("bm"), false}};
  EXPECT_EQ(result, want);
  EXPECT_EQ(makeStore().load(), want);
  EXPECT_TRUE(raw(settings::kRepoBindingsMigrated).toBool());
}

TEST_F(BindingStoreTest, MigrationOfAnUnlinkedLegacyFolderNeedsRelink) {
  QList<RepoBinding> result =
      makeStore().migrateIfNeeded(QString("/legacy/My Files/"), std::nullopt);
  EXPECT_EQ(result,
            (QList<RepoBinding>{{"", "", "My Files", "/legacy/My Files/", std::nullopt, true}}));
  // The reader is asked once, with the path as given; folderPath keeps the trailing slash while
  // the display name drops it.
  EXPECT_EQ(reader_->asked, QStringList{"/legacy/My Files/"});
}

TEST_F(BindingStoreTest, MigrationRunsOnceAndNeverAddsToExistingBindings) {
  struct Case {
    const char* name;
    QList<RepoBinding> stored;
    bool alreadyMigrated;
    std::optional<QString> legacy;
  };
  const Case cases[] = {
      {"bindings exist", {kWithBookmark}, false, QString("/legacy")},
      {"already migrated, even with an empty list", {}, true, QString("/legacy")},
      {"no legacy folder", {}, false, std::nullopt},
      {"empty legacy path", {}, false, QString("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing removes both the list and the migrated flag, so cases do not leak into each other.
    settings_->clear();
    BindingStore store = makeStore();
    store.save(c.stored);
    if (c.alreadyMigrated)
      settings_->setValue(QLatin1String(settings::kRepoBindingsMigrated), true);
    EXPECT_EQ(store.migrateIfNeeded(c.legacy, QByteArray("bm")), c.stored);
    EXPECT_EQ(store.load(), c.stored);
    EXPECT_TRUE(raw(settings::kRepoBindingsMigrated).toBool());
  }
  // Every case returns before a binding is built, so the reader is never consulted.
  EXPECT_TRUE(reader_->asked.isEmpty());

  settings_->clear();  // a second call after a real migration returns the stored list
  BindingStore store = makeStore();
  // The first call migrates "/a" into one binding; after the list is emptied, the set flag makes
  // the second call ignore "/b" and return the empty list.
  QList<RepoBinding> first = store.migrateIfNeeded(QString("/a"), std::nullopt);
  store.save({});
  EXPECT_EQ(store.migrateIfNeeded(QString("/b"), std::nullopt), QList<RepoBinding>{});
  EXPECT_EQ(first.size(), 1);
}

}  // namespace
}  // namespace kiv::tray
