/*
 * Walks the add-repo panel through a series of phases: loading the user's repos, picking one or
 * naming a new one, choosing a folder, an optional warning when that folder is already linked,
 * binding, and then done or failed. All of this state lives in the single AddRepoPhase held by the
 * model. Every step replaces it through setPhase, and the panel's text getters read only from it
 * and from newRepoName_. Work on the command-line side goes through options_.repoCLI, and its
 * results are handled on the main thread with continueOnMain before the next phase is set. The
 * free helpers here build slugs and folder names and size the repo list.
 */
#include "app/logic/AddRepoModel.h"

#include <QDir>
#include <QTextBoundaryFinder>

#include "common/EnumText.h"
#include "common/MainThread.h"
#include "sync/ModelVariants.h"

namespace kiv::tray {
namespace {

constexpr qsizetype kMaxSlugLength = 40;
constexpr int kRowHeight = 44;
constexpr int kListPadding = 4;
// Upper bound for repoListHeight, so a long repo list stops growing at this height.
constexpr int kMaxListHeight = 170;

constexpr EnumTexts<AddRepoPhase::Kind, 7> kPhaseTexts = {{
    {AddRepoPhase::Kind::ChooseRepo, "chooseRepo"},
    {AddRepoPhase::Kind::ChooseFolder, "chooseFolder"},
    {AddRepoPhase::Kind::RebindWarning, "rebindWarning"},
    {AddRepoPhase::Kind::Done, "done"},
    {AddRepoPhase::Kind::Failed, "failed"},
    {AddRepoPhase::Kind::Loading, "loading"},
    {AddRepoPhase::Kind::Binding, "binding"},
}};

// Only a single UTF-16 unit that is an ASCII lowercase letter or digit counts. A cluster of two or
// more units, such as an accented letter or a surrogate pair, is rejected. Uppercase never arrives
// here because slugify lowercases first.
bool isSlugCharacter(QStringView cluster) {
  if (cluster.size() != 1) return false;
  char16_t c = cluster.front().unicode();
  return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

void chopTrailingDashes(QString& text) {
  while (text.endsWith(u'-')) text.chop(1);
}

// Blanks and tabs, not line breaks.
bool isInlineSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// Unlike QString::trimmed, this keeps line breaks at the ends and strips only tabs and space
// separators.
QString trimInlineSpace(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isInlineSpace(text[begin])) ++begin;
  while (end > begin && isInlineSpace(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

}  // namespace

// Each run of non-slug characters becomes one dash, and no dash is ever put first. For example,
// "My Repo! 2" lowers to "my repo! 2": "my", then the space adds "-", then "repo", while "!" and
// the next space add nothing, and finally "2", giving "my-repo-2". A name with no ASCII letters or
// digits gives an empty slug.
QString slugify(const QString& name) {
  QString lower = name.toLower();
  QString slug;
  // Whole characters: a letter with a combining accent is one character, and not a slug one.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, lower);
  qsizetype start = 0;
  for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
    QStringView cluster = QStringView(lower).mid(start, end - start);
    start = end;
    if (isSlugCharacter(cluster)) {
      slug.append(cluster);
    } else if (!slug.isEmpty() && !slug.endsWith(u'-')) {
      slug.append(u'-');
    }
  }
  chopTrailingDashes(slug);
  // Cutting at 40 characters can leave a dash at the end, so dashes are chopped again and the slug
  // may end up shorter than 40.
  if (slug.size() > kMaxSlugLength) {
    slug.truncate(kMaxSlugLength);
    chopTrailingDashes(slug);
  }
  return slug;
}

// Slashes, backslashes and colons become dashes, and control and format characters are dropped.
// Leading dots are removed so the folder is not hidden, and the second trim catches spaces that
// this exposes: ". name" becomes "name". An empty result falls back to "repo".
QString safeFolderName(const QString& name) {
  QString text = name;
  for (QChar c : {QChar(u'/'), QChar(u'\\'), QChar(u':')}) text.replace(c, u'-');
  text.removeIf([](QChar c) {
    return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
  });
  text = text.trimmed();
  while (text.startsWith(u'.')) text.remove(0, 1);
  text = trimInlineSpace(text);
  return text.isEmpty() ? QStringLiteral("repo") : text;
}

// Each row adds kRowHeight on top of the padding. Three repos give 44*3+4 = 136, while four would
// give 180 and are capped at 170.
int repoListHeight(qsizetype repoCount) {
  return static_cast<int>(
      std::min<qsizetype>(kRowHeight * repoCount + kListPadding, kMaxListHeight));
}

// The prefix must end in a slash, so with home "/home/a" the path "/home/a/x" becomes "~/x" but
// "/home/ab/x" is returned unchanged.
QString abbreviateHome(const QString& path, const QString& home) {
  if (home.isEmpty()) return path;
  if (path == home) return QStringLiteral("~");
  QString prefix = home.endsWith(u'/') ? home : home + u'/';
  if (path.startsWith(prefix)) return QStringLiteral("~/") + path.mid(prefix.size());
  return path;
}

// --- phases --------------------------------------------------------------------------------------

AddRepoPhase AddRepoPhase::chooseRepo(QList<RepoInfo> existing, qsizetype alreadyAdded) {
  AddRepoPhase phase{Kind::ChooseRepo};
  phase.existing = std::move(existing);
  phase.alreadyAdded = alreadyAdded;
  return phase;
}

AddRepoPhase AddRepoPhase::chooseFolder(BindTarget target) {
  AddRepoPhase phase{Kind::ChooseFolder};
  phase.target = std::move(target);
  return phase;
}

AddRepoPhase AddRepoPhase::rebindWarning(BindTarget target, QString folderPath,
                                         std::optional<QByteArray> bookmark, QString currentLink) {
  AddRepoPhase phase{Kind::RebindWarning};
  phase.target = std::move(target);
  phase.folderPath = std::move(folderPath);
  phase.bookmark = std::move(bookmark);
  phase.currentLink = std::move(currentLink);
  return phase;
}

AddRepoPhase AddRepoPhase::done(RepoInfo repo) {
  AddRepoPhase phase{Kind::Done};
  phase.repo = std::move(repo);
  return phase;
}

AddRepoPhase AddRepoPhase::failed(QString message) {
  AddRepoPhase phase{Kind::Failed};
  phase.message = std::move(message);
  return phase;
}

QString toText(AddRepoPhase::Kind kind) { return textOf(kPhaseTexts, kind); }

// --- model ---------------------------------------------------------------------------------------

AddRepoModel::AddRepoModel(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

// Compares whole phases, so setting an equal phase again emits no phaseChanged.
void AddRepoModel::setPhase(AddRepoPhase phase) {
  if (phase == phase_) return;
  phase_ = std::move(phase);
  emit phaseChanged();
}

void AddRepoModel::setNewRepoName(const QString& name) {
  if (name == newRepoName_) return;
  newRepoName_ = name;
  emit newRepoNameChanged();
}

// Shows the loading phase at once. A listing with no value ends in failed. Otherwise repos whose
// ids are in boundRepoIds are dropped from the offer, and how many were dropped is kept for
// noRepoOffered.
QFuture<void> AddRepoModel::loadRepos() {
  setPhase(AddRepoPhase::loading());
  return continueOnMain(
      options_.repoCLI->listRepos(), this, [this](const std::optional<QList<RepoInfo>>& repos) {
        if (!repos) {
          setPhase(AddRepoPhase::failed(
              QStringLiteral("Could not list your repos. Are you signed in?")));
          return;
        }
        QList<RepoInfo> offered = *repos;
        const qsizetype alreadyAdded = offered.removeIf(
            [this](const RepoInfo& repo) { return options_.boundRepoIds.contains(repo.id); });
        setPhase(AddRepoPhase::chooseRepo(offered, alreadyAdded));
      });
}

// The slug comes from the trimmed name, and an empty slug stops here with a failed phase instead
// of reaching folder choice.
void AddRepoModel::createNewRepo() {
  QString name = newRepoName_.trimmed();
  QString slug = slugify(name);
  if (slug.isEmpty()) {
    setPhase(AddRepoPhase::failed(QStringLiteral("Enter a name for the new repo.")));
    return;
  }
  setPhase(AddRepoPhase::chooseFolder(BindTarget::createNew(slug, name)));
}

// Looks only in the repos offered by the current phase; an unknown id leaves the phase as it is.
void AddRepoModel::chooseRepo(const QString& repoId) {
  for (const RepoInfo& repo : phase_.existing) {
    if (repo.id == repoId) {
      setPhase(AddRepoPhase::chooseFolder(BindTarget::existing(repo)));
      return;
    }
  }
}

// Does nothing without a target. Otherwise it makes the proposed folder and creates a bookmark for
// it before the link check in useFolder.
QFuture<void> AddRepoModel::useProposedFolder() {
  if (!phase_.target) return QtFuture::makeReadyFuture();
  QString folder = proposedFolder();
  QDir().mkpath(folder);  // a folder that cannot be made is used as it is
  return useFolder(*phase_.target, folder, options_.bookmarks->create(folder));
}

QFuture<void> AddRepoModel::useChosenFolder(const QString& folderPath) {
  if (!phase_.target || folderPath.isEmpty()) return QtFuture::makeReadyFuture();
  return useFolder(*phase_.target, folderPath, options_.bookmarks->create(folderPath));
}

// Acts only from the warning phase. It binds from a copy so the target, folder and bookmark stay
// fixed while bindFolder replaces phase_, and it passes force so the existing link is replaced.
QFuture<void> AddRepoModel::replaceLink() {
  if (phase_.kind != AddRepoPhase::Kind::RebindWarning || !phase_.target) {
    return QtFuture::makeReadyFuture();
  }
  AddRepoPhase warning = phase_;
  return bindFolder(*warning.target, warning.folderPath, warning.bookmark, true);
}

// sameRepo can be true only for an existing repo, so any link found in the folder blocks binding a
// new repo, and a link to another repo blocks binding an existing one. In both cases the warning
// phase is set and the returned future is ready. An unlinked folder binds without force.
QFuture<void> AddRepoModel::useFolder(BindTarget target, QString folderPath,
                                      std::optional<QByteArray> bookmark) {
  std::optional<FolderIdentity> link = options_.configReader->readConfig(folderPath);
  bool sameRepo =
      target.kind == BindTarget::Kind::Existing && link && target.repo.id == link->repoId;
  if (link && !sameRepo) {
    setPhase(AddRepoPhase::rebindWarning(target, folderPath, bookmark, link->slug));
    return QtFuture::makeReadyFuture();
  }
  return bindFolder(target, folderPath, bookmark, false);
}

// The display name is sent only for a new repo. On success the repos are listed again and passed
// to confirmBinding; unwrap flattens the nested future, so the returned one finishes only after
// that confirmation.
QFuture<void> AddRepoModel::bindFolder(BindTarget target, QString folderPath,
                                       std::optional<QByteArray> bookmark, bool force) {
  setPhase(AddRepoPhase::binding());
  std::optional<QString> displayName;
  if (target.kind == BindTarget::Kind::CreateNew) displayName = target.newName;
  auto bound = options_.repoCLI->initFolder(folderPath, target.slug(), displayName, force);
  return continueOnMain(
             bound, this,
             [this, target, folderPath, bookmark](const RepoCLIOutcome& outcome) -> QFuture<void> {
               switch (outcome.kind) {
                 case RepoCLIOutcome::Kind::Ok:
                   return continueOnMain(options_.repoCLI->listRepos(), this,
                                         [=, this](const std::optional<QList<RepoInfo>>& repos) {
                                           confirmBinding(target, folderPath, bookmark, repos);
                                         });
                 case RepoCLIOutcome::Kind::AuthRequired:
                   setPhase(
                       AddRepoPhase::failed(QStringLiteral("You need to sign in to add a repo.")));
                   break;
                 case RepoCLIOutcome::Kind::Failed:
                   setPhase(AddRepoPhase::failed(outcome.message));
                   break;
               }
               return QtFuture::makeReadyFuture();
             })
      .unwrap();
}

// A binding counts as confirmed only when the fresh listing holds a repo with the target's slug.
// onBound, if set, runs before the done phase. A failed listing or no matching slug ends in
// failed.
void AddRepoModel::confirmBinding(const BindTarget& target, const QString& folderPath,
                                  const std::optional<QByteArray>& bookmark,
                                  const std::optional<QList<RepoInfo>>& repos) {
  for (const RepoInfo& repo : repos.value_or(QList<RepoInfo>{})) {
    if (repo.slug != target.slug()) continue;
    if (options_.onBound) options_.onBound(repo, folderPath, bookmark);
    setPhase(AddRepoPhase::done(repo));
    return;
  }
  setPhase(AddRepoPhase::failed(
      QStringLiteral("Repo bound, but couldn't confirm it. Reopen to retry.")));
}

// --- the panel's texts ---------------------------------------------------------------------------

QVariantList AddRepoModel::existingRepos() const { return toVariantList(phase_.existing); }

// Returns text only when the choose-repo phase offers nothing, and otherwise an empty string.
QString AddRepoModel::noRepoOffered() const {
  if (phase_.kind != AddRepoPhase::Kind::ChooseRepo || !phase_.existing.isEmpty()) return {};
  // Someone without a repo has nothing "already added"; they are told where to start instead.
  if (phase_.alreadyAdded == 0) return QStringLiteral("You have no repos yet. Create one below.");
  return QStringLiteral("All your repos are already added. Create a new one below.");
}

// With an empty slug the preview shows an ellipsis instead of a bare "/r/".
QString AddRepoModel::slugPreview() const {
  QString slug = slugify(newRepoName_);
  return QStringLiteral("URL: /r/") + (slug.isEmpty() ? QStringLiteral("…") : slug) +
         QStringLiteral("  (final slug set by the server)");
}

QString AddRepoModel::targetName() const {
  return phase_.target ? phase_.target->displayName() : QString();
}

QString AddRepoModel::chooseFolderTitle() const {
  return QStringLiteral("2. Where should '") + targetName() + QStringLiteral("' live?");
}

// A fixed override wins even when there is no target. Otherwise the folder is the default root
// joined with the safe folder name of the target's display name.
QString AddRepoModel::proposedFolder() const {
  if (options_.fixedFolderOverride) return *options_.fixedFolderOverride;
  if (!phase_.target) return {};
  return QDir(options_.defaultFolderRoot).filePath(safeFolderName(targetName()));
}

QString AddRepoModel::proposedFolderDisplay() const {
  return abbreviateHome(proposedFolder(), QDir::homePath());
}

QString AddRepoModel::openPanelMessage() const {
  return QStringLiteral("Choose a folder for '") + targetName() + u'\'';
}

QString AddRepoModel::rebindMessage() const {
  return QStringLiteral("That folder is already linked to '") + phase_.currentLink +
         QStringLiteral("'. Linking it to '") + targetName() +
         QStringLiteral(
             "' replaces that. Your files on disk are untouched; the next sync reconciles.");
}

QString AddRepoModel::doneText() const {
  return phase_.repo ? QStringLiteral("Added ") + phase_.repo->name : QString();
}

QString AddRepoModel::errorMessage() const { return phase_.message; }

}  // namespace kiv::tray
