/*
 * Tests the pure text and symbol functions behind the tray's repo rows, menu header, status icon,
 * notifications and sign-in links. Each test feeds hand-built facts and compares the result with
 * exact strings. Most tests are tables of cases walked in a loop, with each case's name attached
 * through SCOPED_TRACE or streamed output so a failing row names itself. No state is shared
 * between tests; every SyncState, RemoteStatusInfo and facts value is built inline.
 */
#include <gtest/gtest.h>

#include "app/logic/RepoRowTexts.h"
#include "app/logic/SignInModel.h"
#include "app/logic/StatusTexts.h"

namespace kiv::tray {
namespace {

// Builds remote status from the three counts with an empty change list, so table rows only need to
// state numbers.
RemoteStatusInfo remote(qint64 pull, qint64 del, qint64 conflicts) {
  return {pull, del, conflicts, {}};
}

// RowFacts here holds the state, optional remote info, the local change count, the ticked count
// and an optional out-of-reach flag. Pull, delete and conflict counts are summed into "updates":
// remote(1, 1, 0) gives "2 updates", and a lone conflict gives "1 update". A pull-only count is
// worded as a download instead. Out of reach shows "Offline", but syncing and an error both
// outweigh it. The button counts only ticked local changes, so 3 changes with 0 ticked give a
// plain "Sync".
TEST(RepoRowTexts, StatusColourAndButton) {
  struct Case {
    const char* name;
    RowFacts facts;
    QString status, colour, button;
    bool work;
  };
  const SyncState idle = SyncState::idle();
  const Case cases[] = {
      {"three to pull",
       {idle, remote(3, 0, 0), 0, 0},
       "3 files ready to download",
       "blue",
       "Download 3 files",
       true},
      {"one to pull",
       {idle, remote(1, 0, 0), 0, 0},
       "1 file ready to download",
       "blue",
       "Download 1 file",
       true},
      {"both ways",
       {idle, remote(0, 1, 0), 2, 2},
       "2 up · 1 down",
       "blue",
       "Sync (2 up, 1 down)",
       true},
      {"one local change",
       {idle, std::nullopt, 1, 1},
       "1 local change",
       "blue",
       "Sync (1 change)",
       true},
      {"local changes, none ticked",
       {idle, remote(0, 0, 0), 3, 0},
       "3 local changes",
       "blue",
       "Sync",
       true},
      {"remote updates only",
       {idle, remote(1, 1, 0), 0, 0},
       "2 updates",
       "blue",
       "Sync (2 updates)",
       true},
      {"up to date", {idle, remote(0, 0, 0), 0, 0}, "Up to date", "green", "Sync", false},
      {"syncing",
       {SyncState::syncing(), remote(3, 0, 0), 0, 0},
       "Syncing...",
       "blue",
       "Syncing...",
       true},
      {"error",
       {SyncState::error("Push failed"), std::nullopt, 1, 1},
       "Push failed",
       "red",
       "Sync (1 change)",
       true},
      {"offline",
       {SyncState::networkError(), std::nullopt, 0, 0},
       "Offline",
       "orange",
       "Sync",
       false},
      {"server out of reach",
       {idle, std::nullopt, 2, 2, true},
       "Offline",
       "orange",
       "Sync (2 changes)",
       true},
      {"a sync goes on while out of reach",
       {SyncState::syncing(), std::nullopt, 2, 2, true},
       "Syncing...",
       "blue",
       "Syncing...",
       true},
      {"an error outweighs out of reach",
       {SyncState::error("Failed to discard a.txt: unsafe path"), std::nullopt, 1, 1, true},
       "Failed to discard a.txt: unsafe path",
       "red",
       "Sync (1 change)",
       true},
      {"signed out shows the counts",
       {SyncState::notAuthenticated(), remote(0, 0, 1), 0, 0},
       "1 update",
       "orange",
       "Sync (1 update)",
       true},
  };
  // SCOPED_TRACE tags all four expectations with the case name, because one row checks four
  // functions at once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowStatusText(c.facts), c.status);
    EXPECT_EQ(rowStatusColor(c.facts), c.colour);
    EXPECT_EQ(syncButtonLabel(c.facts), c.button);
    EXPECT_EQ(hasWork(c.facts), c.work);
  }
}

// A missing preview counts as zero conflicts and yields an empty message. The delete message lists
// only the first ten names, so twelve names end in "...and 2 more", while exactly ten names carry
// no tail. The discard message quotes only the last path component.
TEST(RepoRowTexts, Confirmations) {
  EXPECT_EQ(conflictConfirmationTitle(SyncPreview{.conflicts = 1}), "1 file has conflicts");
  EXPECT_EQ(conflictConfirmationTitle(std::nullopt), "0 files have conflicts");
  EXPECT_EQ(conflictConfirmationMessage(SyncPreview{.conflicts = 2, .conflictFiles = {"a", "b"}}),
            "Both versions will be kept: local files will be renamed with _ prefix (making them "
            "private) and server versions will be downloaded.\n\n  a\n  b");
  EXPECT_EQ(conflictConfirmationMessage(std::nullopt), "");

  QStringList twelve;
  for (int i = 1; i <= 12; ++i) twelve << QString("f%1").arg(i);
  EXPECT_EQ(deleteConfirmationTitle(twelve), "12 files will be deleted locally");
  EXPECT_EQ(deleteConfirmationTitle({"a"}), "1 file will be deleted locally");
  QString message = deleteConfirmationMessage(twelve);
  EXPECT_TRUE(message.startsWith(
      "These files were deleted on the server and will be removed locally:\n\n  f1\n  f2"));
  EXPECT_TRUE(message.endsWith("\n  f10\n  ...and 2 more"));
  EXPECT_FALSE(deleteConfirmationMessage(twelve.mid(0, 10)).contains("more"));

  EXPECT_EQ(discardConfirmationMessage("docs/a b.txt"),
            "Revert \"a b.txt\" to its last synced state. This cannot be undone.");
  EXPECT_EQ(removeConfirmationTitle("Photos"), "Remove Photos?");

  // The result keeps only Delete changes, in their list order, so "y" (a Pull) is dropped between
  // "x" and "a".
  RemoteStatusInfo info{0,
                        2,
                        0,
                        {{"x", "x", RemoteChange::ChangeType::Delete},
                         {"y", "y", RemoteChange::ChangeType::Pull},
                         {"a", "a", RemoteChange::ChangeType::Delete}}};
  EXPECT_EQ(remoteDeletions(info), (QStringList{"x", "a"}));
}

// Progress shows the file in hand as completed plus one: 2 done of 10 reads "3 of 10", with
// fraction 2/10 = 0.2. A zero total still reads "1 of 0", and its fraction is 0.
TEST(RepoRowTexts, ProgressListAndFileRows) {
  SyncProgress pulling{10, 2, "a.txt", SyncProgress::Phase::Pulling};
  EXPECT_EQ(progressText(pulling), "Pulling 3 of 10...");
  EXPECT_DOUBLE_EQ(progressFraction(pulling), 0.2);
  EXPECT_EQ(progressText({0, 0, std::nullopt, SyncProgress::Phase::Pushing}), "Pushing 1 of 0...");
  EXPECT_DOUBLE_EQ(progressFraction({0, 0, std::nullopt, SyncProgress::Phase::Pushing}), 0);
  // 3 << 20 and 12 << 20 bytes are 3 and 12 MiB; byte progress is appended with one decimal place.
  SyncProgress large{4, 1, "big.bin", SyncProgress::Phase::Pushing, 3 << 20, 12 << 20};
  EXPECT_EQ(progressText(large), "Pushing 2 of 4... 3.0 MiB of 12.0 MiB");

  // The list shows 50 changes, so 60 leaves "10 more" and 50 leaves nothing.
  EXPECT_EQ(changesHeader(60), "Changes (60)");
  EXPECT_EQ(moreChangesText(60), "and 10 more...");
  EXPECT_EQ(moreChangesText(50), "");
  EXPECT_EQ(selectAllLabel(true), "Deselect All");

  // The symbol comes from the file name's last suffix, case-insensitively ("JPG" counts as a
  // photo). "tar.gz" falls back to "doc", as does a name with no suffix. A suffix on a directory
  // ("dir.png/file") is ignored.
  const std::pair<const char*, const char*> symbols[] = {
      {"a/b/Photo.JPG", "photo"}, {"x.webp", "photo"},       {"clip.mov", "film"},
      {"notes.md", "doc.text"},   {"p.pdf", "doc.richtext"}, {"t.txt", "doc.plaintext"},
      {"archive.tar.gz", "doc"},  {"README", "doc"},         {"dir.png/file", "doc"},
  };
  for (auto [path, symbol] : symbols) EXPECT_EQ(fileTypeSymbol(path), symbol) << path;

  using Type = PendingChange::ChangeType;
  // A finished transfer replaces the change letter with a green checkmark. A transfer in progress
  // spins, while waiting or no status shows the letter in the change type's colour.
  EXPECT_EQ(transferMark(Type::Added, FileTransferStatus::Done),
            (TransferMark{"checkmark", "", "green", false}));
  EXPECT_TRUE(transferMark(Type::Added, FileTransferStatus::Transferring).spinning);
  EXPECT_EQ(transferMark(Type::Modified, FileTransferStatus::Waiting),
            (TransferMark{"", "M", "orange", false}));
  EXPECT_EQ(transferMark(Type::Deleted, std::nullopt), (TransferMark{"", "D", "red", false}));
  EXPECT_EQ(fileNameColor(Type::Deleted), "secondary");
  // The discard button disappears once the file's transfer is done, but shows when there is no
  // transfer status.
  EXPECT_FALSE(showsDiscardButton(true, FileTransferStatus::Done));
  EXPECT_TRUE(showsDiscardButton(true, std::nullopt));
}

// Syncing and pulling share one symbol. An idle repo switches from checkmark to download arrow
// once its remote count is above zero.
TEST(StatusTexts, IconSymbols) {
  struct Case {
    SyncState state;
    qint64 remote;
    const char* symbol;
  };
  const Case cases[] = {
      {SyncState::syncing(), 0, "arrow.triangle.2.circlepath"},
      {SyncState::pulling(), 0, "arrow.triangle.2.circlepath"},
      {SyncState::error("x"), 0, "exclamationmark.triangle"},
      {SyncState::notAuthenticated(), 0, "person.crop.circle.badge.questionmark"},
      {SyncState::noFolder(), 0, "folder.badge.questionmark"},
      {SyncState::networkError(), 2, "wifi.slash"},
      {SyncState::idle(), 2, "arrow.down.circle"},
      {SyncState::idle(), 0, "checkmark.circle"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusIconSymbol(c.state, c.remote), c.symbol);
  // A repo that cannot reach its server shows as offline, unless something weighs more.
  EXPECT_EQ(statusIconSymbol(SyncState::idle(), 2, true), "wifi.slash");
  EXPECT_EQ(statusIconSymbol(SyncState::syncing(), 0, true), "arrow.triangle.2.circlepath");
  EXPECT_EQ(statusIconSymbol(SyncState::error("x"), 0, true), "exclamationmark.triangle");
  // Frames 0 and 4 give the plain arrow and frame 3 the circled one, so the animation alternates
  // by frame number.
  EXPECT_EQ(syncAnimationSymbol(SyncProgress::Phase::Pulling, 0), "arrow.down");
  EXPECT_EQ(syncAnimationSymbol(SyncProgress::Phase::Pulling, 3), "arrow.down.circle");
  EXPECT_EQ(syncAnimationSymbol(SyncProgress::Phase::Pushing, 4), "arrow.up");
}

// Each state the status item shows has its own symbol, so each gets its own picture.
TEST(StatusTexts, EveryTrayStateHasItsOwnSymbol) {
  const std::pair<const char*, QString> states[] = {
      {"signed out", signedOutIconSymbol()},
      {"no repos", statusIconSymbol(SyncState::noFolder(), 0)},
      {"not authenticated", statusIconSymbol(SyncState::notAuthenticated(), 0)},
      {"offline", statusIconSymbol(SyncState::networkError(), 0)},
      {"error", statusIconSymbol(SyncState::error("x"), 0)},
      {"syncing", statusIconSymbol(SyncState::syncing(), 0)},
      {"updates available", statusIconSymbol(SyncState::idle(), 1)},
      {"up to date", statusIconSymbol(SyncState::idle(), 0)},
  };
  // Each symbol is mapped back to the first state that used it, so a clash names both states in
  // the failure message.
  QHash<QString, QString> stateOf;
  for (const auto& [state, symbol] : states) {
    EXPECT_FALSE(symbol.isEmpty()) << state;
    EXPECT_FALSE(stateOf.contains(symbol))
        << state << " looks like " << stateOf.value(symbol).toStdString();
    stateOf.insert(symbol, state);
  }
  // The transfer animation alternates two pictures in each direction.
  for (auto phase : {SyncProgress::Phase::Pulling, SyncProgress::Phase::Pushing}) {
    EXPECT_NE(syncAnimationSymbol(phase, 0), syncAnimationSymbol(phase, 1));
  }
}

// HeaderFacts here holds a syncing flag, the state, two counts, the repo count and an optional
// out-of-reach flag. Sign-in is offered exactly when the header reads "Not authenticated". A
// running sync replaces that text with "Syncing...", so only 2 of the 7 cases offer it, and
// nonzero counts do not hide it.
TEST(StatusTexts, SignInIsOfferedBesideNotAuthenticated) {
  const HeaderFacts cases[] = {
      {false, SyncState::notAuthenticated(), 0, 0, 1},
      {false, SyncState::notAuthenticated(), 3, 2, 1},
      {true, SyncState::notAuthenticated(), 0, 0, 2},  // a sync runs: "Syncing..."
      {false, SyncState::error("x"), 0, 0, 2},
      {false, SyncState::networkError(), 0, 0, 1},
      {false, SyncState::noFolder(), 0, 0, 0},
      {false, SyncState::idle(), 0, 0, 1},
  };
  int offered = 0;
  for (const HeaderFacts& facts : cases) {
    const QString text = headerStatusText(facts);
    EXPECT_EQ(headerOffersSignIn(facts), text == "Not authenticated") << text.toStdString();
    offered += headerOffersSignIn(facts);
  }
  EXPECT_EQ(offered, 2);
}

// Zero repos still read "up to date", and files to pull turn the header blue. Out of reach
// outranks pending pulls, but a running sync outranks out of reach. An error shows a generic line
// rather than its own text.
TEST(StatusTexts, Header) {
  struct Case {
    const char* name;
    HeaderFacts facts;
    const char* text;
    const char* colour;
  };
  const SyncState idle = SyncState::idle();
  const Case cases[] = {
      {"two idle repos", {false, idle, 0, 0, 2}, "2 repos · up to date", "green"},
      {"one idle repo", {false, idle, 0, 0, 1}, "1 repo · up to date", "green"},
      {"only a re-link entry", {false, idle, 0, 0, 0}, "0 repos · up to date", "green"},
      {"files to pull", {false, idle, 3, 0, 1}, "Updates available", "blue"},
      {"one local change", {false, idle, 0, 1, 1}, "1 local changes", "green"},
      {"syncing", {true, SyncState::syncing(), 0, 0, 1}, "Syncing...", "blue"},
      {"no repos", {false, SyncState::noFolder(), 0, 0, 0}, "No repos", "orange"},
      {"signed out",
       {false, SyncState::notAuthenticated(), 0, 0, 1},
       "Not authenticated",
       "orange"},
      {"offline", {false, SyncState::networkError(), 1, 0, 1}, "Offline", "orange"},
      {"a server out of reach", {false, idle, 3, 0, 2, true}, "Offline", "orange"},
      {"syncing while out of reach",
       {true, SyncState::syncing(), 0, 0, 2, true},
       "Syncing...",
       "blue"},
      {"error",
       {false, SyncState::error("A repo failed to sync"), 1, 0, 1},
       "A repo needs attention",
       "red"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headerStatusText(c.facts), c.text) << c.name;
    EXPECT_EQ(headerStatusColor(c.facts), c.colour) << c.name;
  }
  // A username, when set, is shown with "@" in place of the email. Relink rows prefer the display
  // name, else the folder's last component, ignoring a trailing slash.
  EXPECT_EQ(headerUserName(User{.email = "a@x"}), "a@x");
  EXPECT_EQ(headerUserName(User{.email = "a@x", .username = "ann"}), "@ann");
  EXPECT_EQ(relinkRowName(RepoBinding{.folderPath = "/home/a/Photos/"}), "Photos");
  EXPECT_EQ(relinkRowName(RepoBinding{.displayName = "P", .folderPath = "/x"}), "P");
}

// An empty result reads "Everything up to date". The identifier is "sync-" plus 36 characters (41
// in all) and differs on each call. A set error wins over the push count.
TEST(StatusTexts, Notification) {
  SyncNotification note = syncNotification(SyncResult{});
  EXPECT_EQ(note.title, "Kiv Sync");
  EXPECT_EQ(note.body, "Everything up to date");
  EXPECT_TRUE(note.identifier.startsWith("sync-"));
  EXPECT_EQ(note.identifier.size(), 5 + 36);
  EXPECT_NE(syncNotification(SyncResult{}).identifier, note.identifier);
  SyncResult failed{.pushed = 3, .error = QString("boom")};
  EXPECT_EQ(syncNotification(failed).body, "Sync failed: boom");
}

// Scheme and host must match "kiv" and "verify" exactly in case, with an optional trailing slash.
// The token is percent-decoded ("a%2Bb" gives "a+b") and the first one wins; a missing or empty
// token gives nullopt.
TEST(SignInLink, Token) {
  struct Case {
    const char* link;
    std::optional<QString> token;
  };
  const Case cases[] = {
      {"kiv://verify?token=abc", "abc"},
      {"kiv://verify?ref=mail&token=a%2Bb&token=second", "a+b"},
      {"kiv://verify/?token=abc", "abc"},
      {"KIV://verify?token=abc", std::nullopt},
      {"kiv://Verify?token=abc", std::nullopt},
      {"kiv://login?token=abc", std::nullopt},
      {"https://verify?token=abc", std::nullopt},
      {"kiv://verify?token", std::nullopt},
      {"kiv://verify?token=", std::nullopt},
      {"kiv://verify", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(verifyTokenFromLink(c.link), c.token) << c.link;
}

}  // namespace
}  // namespace kiv::tray
