/*
 * Drives the sign-in and add-repo QML windows end to end, each over a real model whose kiv
 * commands are scripted. A test loads a window through the view engine, acts on named items as a
 * user would, then checks the label text, what is shown, item geometry and the model's phase. The
 * sign-in fixture builds the CLI, the AuthManager, the model and the engine in declaration order
 * before SetUp loads the window bound to that model. The models answer through futures that finish
 * later, so tests wait on conditions instead of on calls returning.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>

#include "app/logic/AddRepoModel.h"
#include "app/logic/SignInModel.h"
#include "app/views/ViewActions.h"
#include "app/views/ViewEngine.h"
#include "app/views_test/ViewTestSupport.h"
#include "testing/Fakes.h"
#include "testing/TestSupport.h"

namespace kiv::tray {
namespace {

using testing::click;
using testing::FakeBookmarks;
using testing::FakeConfigReader;
using testing::isShown;
using testing::ScriptedAuthCLI;
using testing::ScriptedRepoCLI;
using testing::textOf;
using testing::waitUntil;

// Sets the text property directly rather than typing keys. The ASSERT_NE leaves only this helper
// on a missing item; the calling test goes on and fails on its later expectations.
void typeInto(QQuickWindow* window, const QString& field, const QString& text) {
  QQuickItem* item = testing::findItem(window, field);
  ASSERT_NE(item, nullptr);
  item->setProperty("text", text);
}

// The add-repo window for `model`, shown; nullptr when it did not load or show.
QQuickWindow* showAddRepoWindow(QQmlApplicationEngine& engine, AddRepoModel& model,
                                DesktopActions& desktop) {
  // Registration and engine preparation come before loadWindow, which is handed the model and
  // desktop actions by name.
  registerViewTypes();
  prepareEngine(engine);
  QQuickWindow* window = loadWindow(engine, "AddRepoWindow",
                                    {{"model", QVariant::fromValue<QObject*>(&model)},
                                     {"desktop", QVariant::fromValue<QObject*>(&desktop)}});
  if (window == nullptr) return nullptr;
  window->show();
  // A window not exposed in time yields nullptr, so the caller's ASSERT_NE stops the test before
  // any item is touched.
  return QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

// The sign-in window over a scripted kiv, shown.
class SignInWindowTest : public ::testing::Test {
 protected:
  // A fatal failure here ends the test before its body runs, so test bodies use window without a
  // null check.
  void SetUp() override {
    registerViewTypes();
    prepareEngine(engine);
    window = loadWindow(engine, "SignInWindow", {{"model", QVariant::fromValue<QObject*>(&model)}});
    ASSERT_NE(window, nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  }

  // Declared first, so it is destroyed last, after everything built on the settings made from it.
  QTemporaryDir dir;
  // Shared with auth so the test can script kiv's answers and read the calls it recorded.
  std::shared_ptr<ScriptedAuthCLI> cli = std::make_shared<ScriptedAuthCLI>();
  // std::nullopt: no legacy token file, so nothing is handed over.
  AuthManager auth{cli, Preferences(testing::makeTempSettings(dir)), std::nullopt};
  // Holds auth by pointer; auth is declared earlier and so outlives it.
  SignInModel model{&auth};
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
};

// A failed send, then a successful verify, in the same window.
TEST_F(SignInWindowTest, SendAndVerifyShowTheOutcome) {
  EXPECT_EQ(window->title(), "Sign In to Kiv");

  // Exit status 1 with an error event; the label then shows "Failed to send: " followed by kiv's
  // error text.
  cli->answer("login", ScriptedAuthCLI::exited(1, R"({"type":"error","error":"rate limited"})"));
  // The blanks around the typed address are trimmed before it reaches kiv, as the recorded call
  // shows.
  typeInto(window, "emailField", " ann@x ");
  ASSERT_TRUE(click(window, "sendButton"));
  // Waits only for the in-progress text to go away, so the next check sees the final outcome
  // whatever it is.
  ASSERT_TRUE(waitUntil([&] { return textOf(window, "statusLabel") != "Sending..."; }));
  EXPECT_EQ(textOf(window, "statusLabel"), "Failed to send: rate limited");
  EXPECT_EQ(cli->calls.last(), (QStringList{"login", "--email", "ann@x", "--json"}));

  cli->answer("login", ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "a")));
  typeInto(window, "tokenField", "kiv://verify?token=t");
  ASSERT_TRUE(click(window, "verifyButton"));
  ASSERT_TRUE(waitUntil([&] { return textOf(window, "statusLabel") == "Signed in!"; }));
  // The window closes itself shortly after a successful sign-in.
  EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }, std::chrono::seconds(3)));
}

// kiv's explanation of a failed sign-in is read in full: the status line wraps, and the window
// grows rather than cut it off. A sign-in by link then replaces it and closes the window.
TEST_F(SignInWindowTest, AFailureShowsWholeAndASignInByLinkClearsIt) {
  // Looked up once; the same label item is checked after each failure case.
  QQuickItem* label = testing::findItem(window, "statusLabel");
  ASSERT_NE(label, nullptr);

  // minLines is a lower bound on wrapped lines; grows says whether the window must end up taller
  // than 280.
  struct Case {
    const char* name;
    QString cause;
    int minLines;
    bool grows;
  };
  // The first cause fits in two lines at the starting height; the second repeats a phrase five
  // times to force at least five lines and a taller window.
  const Case cases[] = {
      {"two lines fit the window", "API error (401): the sign-in link is invalid or has expired", 2,
       false},
      {"a long one grows it",
       "API error (503): " + QString("the service is down for maintenance ").repeated(5) +
           "please try again later",
       5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kiv's error starts with its own step name, which AuthManager strips, so the label carries
    // "Verification failed: " only once, added by the window.
    cli->answer("login",
                ScriptedAuthCLI::exited(1, QStringLiteral(R"({"type":"error","error":"%1"})")
                                               .arg("Verification failed: " + c.cause)));
    typeInto(window, "tokenField", "wrong");
    ASSERT_TRUE(click(window, "verifyButton"));
    // The verify button becoming enabled again marks the request as finished; settle then runs
    // before any geometry is read.
    ASSERT_TRUE(waitUntil([&] { return model.verifyEnabled(); }));
    testing::settle();
    EXPECT_EQ(textOf(window, "statusLabel"), "Verification failed: " + c.cause);
    // Not truncated and at least minLines lines: the text wraps instead of being elided.
    EXPECT_FALSE(label->property("truncated").toBool());
    EXPECT_GE(label->property("lineCount").toInt(), c.minLines);
    EXPECT_LE(label->y() + label->height(), window->height()) << "cut off at the bottom";
    // 280 separates the starting height from a grown one; width stays at 380 in both cases, so
    // only the height changes.
    EXPECT_EQ(window->height() > 280, c.grows) << window->height();
    EXPECT_EQ(window->width(), 380);
  }
  // Taken after the last, longest case.
  testing::saveScreenshot(window, "sign_in_error");

  cli->answer("login", ScriptedAuthCLI::exited(0, ScriptedAuthCLI::authEvent("signedIn", "a")));
  // Called on auth directly rather than through the window; the model still has to pick up the
  // change and update the label.
  auth.verify("t");  // as the kiv:// link handler does
  ASSERT_TRUE(waitUntil([&] { return textOf(window, "statusLabel") == "Signed in!"; }));
  EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }, std::chrono::seconds(3)));
}

// One listed repo; the bind callback records the slug and folder it gets, and the folder chooser
// records its prompt and returns a path other than the proposed one.
TEST(AddRepoWindowTest, ChooseARepoAndAFolder) {
  QTemporaryDir dir;
  auto repoCLI = std::make_shared<ScriptedRepoCLI>();
  repoCLI->repos = QList<RepoInfo>{{"r1", "photos", "Photos", "public"}};
  QStringList bound;
  AddRepoModel model({repoCLI,
                      {},
                      dir.filePath("Kiv"),
                      std::nullopt,
                      std::make_shared<FakeConfigReader>(),
                      std::make_shared<FakeBookmarks>(),
                      [&](const RepoInfo& repo, const QString& folder, const auto&) {
                        bound << repo.slug << folder;
                      }});
  QStringList asked;
  // Returning dir/Chosen shows, in bound below, that the chosen folder wins over the proposed one.
  DesktopActions desktop(nullptr, [&](const QString& message) {
    asked << message;
    return dir.filePath("Chosen");
  });
  QQmlApplicationEngine engine;
  QQuickWindow* window = showAddRepoWindow(engine, model, desktop);
  ASSERT_NE(window, nullptr);
  // Repos are loaded after the window is shown, so the list fills in from the model while the
  // window is up.
  QFuture<void> loaded = model.loadRepos();
  ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));

  EXPECT_FALSE(isShown(window, "addRepoAllBound"));
  ASSERT_TRUE(isShown(window, "addRepoCreateButton"));
  EXPECT_FALSE(testing::findItem(window, "addRepoCreateButton")->isEnabled());  // no name yet
  // Picking the row moves the model to the chooseFolder phase and proposes a folder under the base
  // named after the display name, ending in Kiv/Photos.
  ASSERT_TRUE(click(window, "chooseRepo_photos"));
  EXPECT_EQ(model.property("phase").toString(), "chooseFolder");
  EXPECT_TRUE(textOf(window, "addRepoProposedFolder").endsWith("Kiv/Photos"));
  // One prompt naming the repo, then the model reaches done and hands the slug and the chosen path
  // to the bind callback.
  ASSERT_TRUE(click(window, "addRepoChooseFolder"));
  EXPECT_EQ(asked, QStringList{"Choose a folder for 'Photos'"});
  ASSERT_TRUE(waitUntil([&] { return model.property("phase").toString() == "done"; }));
  EXPECT_EQ(textOf(window, "addRepoDone"), "Added Photos");
  EXPECT_EQ(bound, (QStringList{"photos", dir.filePath("Chosen")}));
}

// Step 1 with the repos kiv lists: a name too long for the row is elided, not cut off, and
// the badge and chevron stay whole inside the row; an empty list says why it is empty.
TEST(AddRepoWindowTest, ListedReposFitTheirRowsAndAnEmptyListIsExplained) {
  QTemporaryDir dir;
  auto repoCLI = std::make_shared<ScriptedRepoCLI>();
  // The "added" slug given here is what makes the "all added" case below find every listed repo
  // already added.
  AddRepoModel model({repoCLI,
                      {"added"},
                      dir.filePath("Kiv"),
                      std::nullopt,
                      std::make_shared<FakeConfigReader>(),
                      std::make_shared<FakeBookmarks>(),
                      nullptr});
  // Always returns an empty path; no folder is chosen in this test.
  DesktopActions desktop(nullptr, [](const QString&) { return QString(); });
  QQmlApplicationEngine engine;
  QQuickWindow* window = showAddRepoWindow(engine, model, desktop);
  ASSERT_NE(window, nullptr);
  // Replaces the scripted list and reloads the same model; an ASSERT inside the lambda returns
  // only from the lambda.
  auto load = [&](QList<RepoInfo> repos) {
    repoCLI->repos = std::move(repos);
    QFuture<void> loaded = model.loadRepos();
    ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
    testing::settle();
  };

  const QString longName =
      "The complete family photo archive from every holiday we ever took together";
  // One long private name and one short public one, so the rows differ in name length and in
  // badge.
  load({{"r1", "long", longName, "private"}, {"r2", "short", "Notes", "public"}});
  QQuickItem* row = testing::findItem(window, "chooseRepo_long");
  QQuickItem* name = testing::findItem(window, "repoChoiceName_long");
  ASSERT_TRUE(row && name);
  EXPECT_EQ(name->property("text").toString(), longName);
  // The full text is kept while truncated is true: the name is elided on screen, not shortened in
  // the model.
  EXPECT_TRUE(name->property("truncated").toBool());
  // Scene coordinates let items with different parents be compared.
  const QRectF rowRect = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
  const QRectF nameRect = name->mapRectToScene(QRectF(0, 0, name->width(), name->height()));
  for (const QString& slug : {QString("long"), QString("short")}) {
    SCOPED_TRACE(slug.toStdString());
    QQuickItem* line = testing::findItem(window, "chooseRepo_" + slug);
    QQuickItem* badge = testing::findItem(window, "repoChoiceBadge_" + slug);
    QQuickItem* chevron = testing::findItem(window, "repoChoiceChevron_" + slug);
    ASSERT_TRUE(line && badge && chevron);
    const QRectF lineRect = line->mapRectToScene(QRectF(0, 0, line->width(), line->height()));
    for (QQuickItem* item : {badge, chevron}) {
      const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      // A zero width would let a collapsed item pass the containment check.
      EXPECT_GT(r.width(), 0);
      EXPECT_TRUE(lineRect.contains(r)) << item->objectName().toStdString();
    }
    // Both rows put the badge and chevron in the same place, whatever the name's length.
    EXPECT_EQ(chevron->mapToScene({0, 0}).x(),
              testing::findItem(window, "repoChoiceChevron_long")->mapToScene({0, 0}).x());
  }
  // The elided name ends before the long row's badge begins.
  EXPECT_LE(nameRect.right(),
            testing::findItem(window, "repoChoiceBadge_long")->mapToScene({0, 0}).x());
  EXPECT_LE(nameRect.right(), rowRect.right());
  EXPECT_FALSE(isShown(window, "addRepoAllBound"));
  EXPECT_TRUE(isShown(window, "addRepoList"));
  testing::saveScreenshot(window, "add_repo_long_name");

  struct Case {
    const char* name;
    QList<RepoInfo> listed;
    QString text;
  };
  // An empty list and a list of already-added repos give different texts, and both hide the list
  // but keep the create button.
  const Case cases[] = {
      {"no repos yet", {}, "You have no repos yet. Create one below."},
      {"all added",
       {{"added", "added", "Added", "public"}},
       "All your repos are already added. Create a new one below."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.listed);
    EXPECT_TRUE(isShown(window, "addRepoAllBound"));
    EXPECT_EQ(textOf(window, "addRepoAllBound"), c.text);
    EXPECT_FALSE(isShown(window, "addRepoList"));
    EXPECT_TRUE(isShown(window, "addRepoCreateButton"));
  }
  testing::saveScreenshot(window, "add_repo_all_added");
}

}  // namespace
}  // namespace kiv::tray
