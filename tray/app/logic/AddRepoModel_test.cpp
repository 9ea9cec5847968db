/*
 * Checks the add-repo name helpers with tables of inputs, and drives AddRepoModel through its
 * steps against scripted fakes. Each model test builds a model through the fixture, calls
 * loadRepos, picks a repo or names a new one, gives a folder, and waits on the returned futures
 * before reading the phase and properties. Every model the fixture makes shares the same CLI,
 * config reader and list of recorded onBound calls, so tests that loop over cases reset those each
 * time.
 */
#include "app/logic/AddRepoModel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "testing/Fakes.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using testing::FakeBookmarks;
using testing::FakeConfigReader;
using testing::ScriptedRepoCLI;
using testing::waitUntil;
using Kind = AddRepoPhase::Kind;

TEST(AddRepoNames, Slugify) {
  // Letters outside a-z count as separators. For example "Ünïcode Ärt" drops the leading "Ü",
  // turns "ï" into "-" and turns " Ä" into one "-", giving "n-code-rt". The last case shows the
  // trim happens after the 40-character cut: 39 a's, "-" and "b" are cut to 40 characters ending
  // in "-", and that "-" is then dropped.
  const std::pair<QString, QString> cases[] = {
      {"  My Repo!!  ", "my-repo"},
      {QString::fromUtf8("Ünïcode Ärt"), "n-code-rt"},
      {QString::fromUtf8("Cafe\u0301 Noir"), "caf-noir"},  // e + combining accent: one character
      {"!!! ???", ""},
      {"A2 -- B3", "a2-b3"},
      {QString(50, u'x'), QString(40, u'x')},
      {QString(39, u'a') + " b", QString(39, u'a')},  // the cut leaves a trailing "-"
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name.toStdString();
}

TEST(AddRepoNames, SafeFolderName) {
  // ":", "/" and "\" become "-", while control characters are removed outright. " . dotted " shows
  // the order: trim to ". dotted", strip the dot to " dotted", then trim again.
  const std::pair<QString, QString> cases[] = {
      {"a/b:c", "a-b-c"},       {"back\\slash", "back-slash"}, {"..hidden", "hidden"},
      {" . dotted ", "dotted"}, {"tab\there\x01", "tabhere"},  {"   ", "repo"},
      {"...", "repo"},          {"My Photos", "My Photos"},
  };
  for (const auto& [name, safe] : cases)
    EXPECT_EQ(safeFolderName(name), safe) << name.toStdString();
}

TEST(AddRepoNames, PanelFigures) {
  // The figure is 44 per repo plus 4: one repo gives 48 and three give 136. Four would give 180,
  // so it is capped at 170.
  EXPECT_EQ(repoListHeight(1), 48);
  EXPECT_EQ(repoListHeight(3), 136);
  EXPECT_EQ(repoListHeight(4), 170);
  EXPECT_EQ(abbreviateHome("/home/ann/Kiv/x", "/home/ann"), "~/Kiv/x");
  // Only a whole leading folder is abbreviated, so "/home/anne" is not taken for "/home/ann".
  EXPECT_EQ(abbreviateHome("/home/anne/x", "/home/ann"), "/home/anne/x");
}

class AddRepoModelTest : public ::testing::Test {
 protected:
  // Each call replaces model_ and destroys the previous model, so a reference returned by an
  // earlier call must not be used afterwards.
  AddRepoModel& model(std::optional<QString> fixedFolder = std::nullopt) {
    model_ = std::make_unique<AddRepoModel>(AddRepoModel::Options{
        .repoCLI = cli_,
        .boundRepoIds = {"bound"},
        .defaultFolderRoot = root_.filePath("Kiv"),
        .fixedFolderOverride = fixedFolder,
        .configReader = reader_,
        .bookmarks = std::make_shared<FakeBookmarks>(),
        .onBound =
            [this](const RepoInfo& repo, const QString& path,
                   const std::optional<QByteArray>& bookmark) {
              // Each confirmed binding is recorded here, so tests can count confirmations and
              // check the path and bookmark passed on.
              bound_.append({repo, path, bookmark});
            },
    });
    return *model_;
  }
  // An ASSERT inside a helper only returns from settle, so the test still goes on after a timeout,
  // with the failure recorded.
  void settle(QFuture<void> future) {
    ASSERT_TRUE(waitUntil([&] { return future.isFinished(); }));
  }

  struct Bound {
    RepoInfo repo;
    QString path;
    std::optional<QByteArray> bookmark;
  };
  QTemporaryDir root_;
  std::shared_ptr<ScriptedRepoCLI> cli_ = std::make_shared<ScriptedRepoCLI>();
  std::shared_ptr<FakeConfigReader> reader_ = std::make_shared<FakeConfigReader>();
  std::unique_ptr<AddRepoModel> model_;
  QList<Bound> bound_;
  // Its id "p1" is what chooseRepo takes, its slug "photos" is what the bind receives, and "My
  // Photos" is the name shown.
  const RepoInfo photos_{"p1", "photos", "My Photos", "public"};
};

TEST_F(AddRepoModelTest, LoadingOffersTheReposNotYetAdded) {
  cli_->repos = QList<RepoInfo>{{"bound", "b", "B", "public"}, photos_};
  AddRepoModel& m = model();
  EXPECT_EQ(m.currentPhase().kind, Kind::Loading);
  QFuture<void> loaded = m.loadRepos();
  // loadRepos returns before the listing finishes, so the phase is still Loading until the future
  // settles.
  EXPECT_EQ(m.currentPhase().kind, Kind::Loading);
  settle(loaded);
  // The repo with id "bound" is in boundRepoIds, so it is left out and counted in alreadyAdded.
  // One offered row gives a height of 48.
  EXPECT_EQ(m.currentPhase(), AddRepoPhase::chooseRepo({photos_}, 1));
  EXPECT_EQ(m.property("repoListHeight").toInt(), 48);
  EXPECT_EQ(m.property("noRepoOffered").toString(), "");

  // With no listing to return, the load ends in Failed rather than in an empty step 1.
  cli_->repos = std::nullopt;
  settle(m.loadRepos());
  EXPECT_EQ(m.currentPhase(),
            AddRepoPhase::failed("Could not list your repos. Are you signed in?"));
}

// An empty list is explained by why it is empty: nothing left to add, or nothing at all yet.
TEST_F(AddRepoModelTest, AnEmptyListSaysWhyItIsEmpty) {
  struct Case {
    const char* name;
    QList<RepoInfo> listed;
    QString text;
  };
  // Both cases give an empty offer. The text depends on whether the listing had anything that was
  // left out.
  const Case cases[] = {
      {"no repos at all", {}, "You have no repos yet. Create one below."},
      {"every repo added",
       {{"bound", "b", "B", "public"}},
       "All your repos are already added. Create a new one below."},
  };
  AddRepoModel& m = model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_->repos = c.listed;
    settle(m.loadRepos());
    EXPECT_EQ(m.currentPhase().kind, Kind::ChooseRepo);
    EXPECT_TRUE(m.currentPhase().existing.isEmpty());
    EXPECT_EQ(m.property("noRepoOffered").toString(), c.text);
  }
}

TEST_F(AddRepoModelTest, NewRepoNameLeadsToAProposedFolder) {
  AddRepoModel& m = model();
  // The name slugifies to nothing, so Continue is off, the preview shows "…", and createNewRepo
  // goes to Failed instead of step 2.
  m.setNewRepoName("  !!  ");
  EXPECT_FALSE(m.property("canCreate").toBool());
  EXPECT_EQ(m.property("slugPreview").toString(), "URL: /r/…  (final slug set by the server)");
  m.createNewRepo();
  EXPECT_EQ(m.currentPhase(), AddRepoPhase::failed("Enter a name for the new repo."));

  // The slug is "trip-2024". The target keeps the trimmed display name, and the proposed folder
  // replaces ":" with "-", giving "Trip- 2024" under defaultFolderRoot.
  m.setNewRepoName("  Trip: 2024  ");
  EXPECT_EQ(m.property("slugPreview").toString(),
            "URL: /r/trip-2024  (final slug set by the server)");
  m.createNewRepo();
  EXPECT_EQ(m.currentPhase(),
            AddRepoPhase::chooseFolder(BindTarget::createNew("trip-2024", "Trip: 2024")));
  EXPECT_EQ(m.property("proposedFolder").toString(), root_.filePath("Kiv/Trip- 2024"));
  EXPECT_EQ(m.property("chooseFolderTitle").toString(), "2. Where should 'Trip: 2024' live?");

  // With an override, the proposed folder is the override whatever the name.
  AddRepoModel& fixed = model("/fixed");
  fixed.setNewRepoName("Anything");
  fixed.createNewRepo();
  EXPECT_EQ(fixed.property("proposedFolder").toString(), "/fixed");
}

TEST_F(AddRepoModelTest, BindingAnExistingRepo) {
  struct Case {
    const char* name;
    std::optional<FolderIdentity> link;
    RepoCLIOutcome outcome;
    bool listedAfter;
    Kind phase;
    QString message;
  };
  // A folder linked to the same id and slug binds without a warning. A link to any other repo
  // stops at RebindWarning with no bind run.
  const Case cases[] = {
      {"unlinked folder", std::nullopt, RepoCLIOutcome::ok(), true, Kind::Done, ""},
      {"the same repo's folder", FolderIdentity{"p1", "photos"}, RepoCLIOutcome::ok(), true,
       Kind::Done, ""},
      {"another repo's folder", FolderIdentity{"x", "other"}, RepoCLIOutcome::ok(), true,
       Kind::RebindWarning, ""},
      {"not signed in", std::nullopt, RepoCLIOutcome::authRequired(), true, Kind::Failed,
       "You need to sign in to add a repo."},
      {"kiv failed", std::nullopt, RepoCLIOutcome::failed("disk full"), true, Kind::Failed,
       "disk full"},
      {"not confirmed", std::nullopt, RepoCLIOutcome::ok(), false, Kind::Failed,
       "Repo bound, but couldn't confirm it. Reopen to retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bound_.clear();
    cli_->initCalls.clear();
    cli_->repos = QList<RepoInfo>{photos_};
    cli_->initOutcome = c.outcome;
    AddRepoModel& m = model();
    settle(m.loadRepos());
    m.chooseRepo("p1");
    ASSERT_EQ(m.currentPhase(), AddRepoPhase::chooseFolder(BindTarget::existing(photos_)));
    // The proposed folder is defaultFolderRoot joined with safeFolderName of the repo name.
    const QString folder = root_.filePath("Kiv/My Photos");
    if (c.link) reader_->links[folder] = *c.link;
    // The list is emptied only after loadRepos, so just the listing that confirms the bind misses
    // the repo.
    if (!c.listedAfter) cli_->repos = QList<RepoInfo>{};

    // The folder is created before useProposedFolder returns, and unless a warning is due, the
    // phase is already Binding.
    QFuture<void> used = m.useProposedFolder();
    EXPECT_TRUE(QDir(folder).exists());
    if (c.phase != Kind::RebindWarning) {
      EXPECT_EQ(m.currentPhase().kind, Kind::Binding);
    }
    settle(used);
    EXPECT_EQ(m.currentPhase().kind, c.phase);
    EXPECT_EQ(m.currentPhase().message, c.message);
    // The links are cleared so the next case starts with an unlinked folder.
    reader_->links.clear();
    if (c.phase == Kind::RebindWarning) {
      EXPECT_EQ(m.property("rebindMessage").toString(),
                "That folder is already linked to 'other'. Linking it to 'My Photos' replaces "
                "that. Your files on disk are untouched; the next sync reconciles.");
      EXPECT_TRUE(cli_->initCalls.isEmpty());
      continue;
    }
    ASSERT_EQ(cli_->initCalls.size(), 1);
    EXPECT_EQ(cli_->initCalls[0].slug, "photos");
    // An existing repo is bound by slug alone, without a display name and without force.
    EXPECT_EQ(cli_->initCalls[0].displayName, std::nullopt);
    EXPECT_FALSE(cli_->initCalls[0].force);
    EXPECT_EQ(bound_.size(), c.phase == Kind::Done ? 1 : 0);
    if (c.phase == Kind::Done) {
      EXPECT_EQ(bound_[0].path, folder);
      // FakeBookmarks produces "bm:" plus the path, and that bookmark reaches onBound unchanged.
      EXPECT_EQ(bound_[0].bookmark, "bm:" + folder.toUtf8());
      EXPECT_EQ(m.property("doneText").toString(), "Added My Photos");
    }
  }
}

TEST_F(AddRepoModelTest, NewRepoInALinkedFolderNeedsReplacing) {
  AddRepoModel& m = model();
  const QString folder = root_.filePath("Chosen");
  // For a new repo, an existing link leads to the warning, and currentLink holds the linked slug.
  reader_->links[folder] = {"p1", "photos"};  // linked to the very slug: still a warning
  cli_->repoAfterInit = RepoInfo{"n1", "trip", "Trip", "private"};
  m.setNewRepoName("Trip");
  m.createNewRepo();
  settle(m.useChosenFolder(folder));
  ASSERT_EQ(m.currentPhase().kind, Kind::RebindWarning);
  EXPECT_EQ(m.currentPhase().currentLink, "photos");

  // replaceLink binds with force and the new name. The Done phase carries the repo the CLI reports
  // after init.
  settle(m.replaceLink());
  ASSERT_EQ(cli_->initCalls.size(), 1);
  EXPECT_EQ(cli_->initCalls[0].folderPath, folder);
  EXPECT_EQ(cli_->initCalls[0].displayName, "Trip");
  EXPECT_TRUE(cli_->initCalls[0].force);
  EXPECT_EQ(m.currentPhase(), AddRepoPhase::done(*cli_->repoAfterInit));
  ASSERT_EQ(bound_.size(), 1);
  EXPECT_EQ(bound_[0].repo.id, "n1");
  EXPECT_EQ(m.newRepoName(), "Trip");  // kept across steps
}

}  // namespace
}  // namespace kiv::tray
