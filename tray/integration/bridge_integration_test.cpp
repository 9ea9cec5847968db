// The bridge driving the real kiv against a real kiv-server (with dev sign-in).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "RealKivFixture.h"
#include "bindings/FolderConfigReader.h"
#include "bridge/CLIAuth.h"
#include "bridge/CLIRunner.h"
#include "bridge/RepoCLI.h"
#include "support/server_harness.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using testing::awaitResult;

// The fixture gives each test a fresh server and a throw-away HOME, so kiv starts signed out with
// no repos.
class BridgeIntegrationTest : public testing::RealKivFixture {
 protected:
  // Creates the named directory under the temporary HOME and returns its path.
  QString folder(const QString& name) {
    QDir(home_.path()).mkpath(name);
    return home_.filePath(name);
  }
};

TEST_F(BridgeIntegrationTest, SignInListBindAndSignOut) {
  CLIAuth auth(url_);
  RepoCLI repos(url_);

  CLIRunOutcome whoami = awaitResult(auth.run({"whoami", "--json"}));
  ASSERT_TRUE(whoami.has_value());
  // Before any login, kiv answers whoami with exit status 2 and this message.
  EXPECT_EQ(whoami->exitCode, 2);
  EXPECT_EQ(whoami->errorMessage(), "Not logged in. Run 'kiv login' first.");

  CLIRunOutcome login = awaitResult(auth.run({"login", "--email", "ann@example.test", "--json"}));
  ASSERT_TRUE(login.has_value());
  ASSERT_EQ(login->exitCode, 0) << login->standardError.toStdString();
  EXPECT_EQ(parseAuthEvent(login->standardOutput),
            (AuthEvent{"signedIn", "ann@example.test", std::nullopt}));

  // A new account has no repos yet: an empty list, not a failure.
  EXPECT_EQ(awaitResult(repos.listRepos()), QList<RepoInfo>{});

  QString photos = folder("Photos");
  // The folder already holds a file when it is bound.
  QFile(QDir(photos).filePath("a.txt")).open(QIODevice::WriteOnly);
  EXPECT_EQ(awaitResult(repos.initFolder(photos, "photos", QString("My Photos"), false)),
            RepoCLIOutcome::ok());
  // The binding is checked twice: on disk through the folder's config, and on the server's list by
  // repo id and display name.
  std::optional<FolderIdentity> identity = FolderConfigReader().readConfig(photos);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->slug, "photos");
  std::optional<QList<RepoInfo>> listed = awaitResult(repos.listRepos());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1);
  EXPECT_EQ(listed->at(0).id, identity->repoId);
  EXPECT_EQ(listed->at(0).name, "My Photos");

  // Binding an already linked folder without force fails with a message naming the current link.
  // With force it succeeds and the config's slug changes.
  RepoCLIOutcome rebind = awaitResult(repos.initFolder(photos, "other", std::nullopt, false));
  EXPECT_EQ(rebind.kind, RepoCLIOutcome::Kind::Failed);
  EXPECT_TRUE(rebind.message.startsWith("This folder is already linked to 'My Photos' (photos)."))
      << rebind.message.toStdString();
  EXPECT_EQ(awaitResult(repos.initFolder(photos, "other", std::nullopt, true)),
            RepoCLIOutcome::ok());
  EXPECT_EQ(FolderConfigReader().readConfig(photos)->slug, "other");

  CLIRunOutcome logout = awaitResult(auth.run({"logout"}));
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->exitCode, 0);
  // After logout, listRepos answers nullopt, unlike the empty list of a signed-in account with no
  // repos. A new binding reports authRequired instead of a plain failure.
  EXPECT_EQ(awaitResult(repos.listRepos()), std::nullopt);
  EXPECT_EQ(awaitResult(repos.initFolder(folder("Docs"), "docs", std::nullopt, false)),
            RepoCLIOutcome::authRequired());
}

}  // namespace
}  // namespace kiv::tray
