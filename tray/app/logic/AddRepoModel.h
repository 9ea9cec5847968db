// The add-repo flow: pick one of the user's repos (or name a new one), pick the folder, confirm
// replacing the folder's existing link, and bind through kiv. The model holds the current step
// and performs every step; the panel shows the step and calls the model.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "bindings/Bookmarks.h"
#include "bindings/FolderConfigReader.h"
#include "bridge/RepoCLI.h"

namespace kiv::tray {

// The slug proposed for a new repo name: lower case, runs of anything but a-z and 0-9 collapsed
// into one "-", none leading or trailing, at most 40 characters.
QString slugify(const QString& name);

// A repo name made safe as a folder name: no "/", "\" or ":", no control characters, no leading
// dots, trimmed; "repo" when nothing is left.
QString safeFolderName(const QString& name);

// Height of the repo list in step 1: 44 per repo plus 4, at most 170.
int repoListHeight(qsizetype repoCount);

// A path with a leading home folder shown as "~".
QString abbreviateHome(const QString& path, const QString& home);

// What the folder is to be bound to.
struct BindTarget {
  enum class Kind { Existing, CreateNew };

  static BindTarget existing(RepoInfo repo) { return {Kind::Existing, std::move(repo), {}, {}}; }
  static BindTarget createNew(QString slug, QString name) {
    return {Kind::CreateNew, {}, std::move(slug), std::move(name)};
  }

  QString slug() const { return kind == Kind::Existing ? repo.slug : newSlug; }
  QString displayName() const { return kind == Kind::Existing ? repo.name : newName; }
  bool operator==(const BindTarget&) const = default;

  Kind kind = Kind::Existing;
  RepoInfo repo;    // Existing
  QString newSlug;  // CreateNew
  QString newName;  // CreateNew
};

// The steps of the flow; only the fields of the current kind are set.
struct AddRepoPhase {
  enum class Kind { ChooseRepo, ChooseFolder, RebindWarning, Done, Failed, Loading, Binding };

  static AddRepoPhase loading() { return {Kind::Loading}; }
  static AddRepoPhase binding() { return {Kind::Binding}; }
  static AddRepoPhase chooseRepo(QList<RepoInfo> existing, qsizetype alreadyAdded = 0);
  static AddRepoPhase chooseFolder(BindTarget target);
  static AddRepoPhase rebindWarning(BindTarget target, QString folderPath,
                                    std::optional<QByteArray> bookmark, QString currentLink);
  static AddRepoPhase done(RepoInfo repo);
  static AddRepoPhase failed(QString message);

  bool operator==(const AddRepoPhase&) const = default;

  Kind kind = Kind::Loading;
  QList<RepoInfo> existing;          // ChooseRepo
  qsizetype alreadyAdded = 0;        // ChooseRepo: listed repos left out as already added
  std::optional<BindTarget> target;  // ChooseFolder, RebindWarning
  QString folderPath;                // RebindWarning
  std::optional<QByteArray> bookmark;
  QString currentLink;
  std::optional<RepoInfo> repo;  // Done
  QString message;               // Failed
};

// "chooseRepo", "chooseFolder", "rebindWarning", "done", "failed", "loading", "binding".
QString toText(AddRepoPhase::Kind kind);

class AddRepoModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phaseText NOTIFY phaseChanged)
  Q_PROPERTY(QString newRepoName READ newRepoName WRITE setNewRepoName NOTIFY newRepoNameChanged)
  // chooseRepo: the repos offered (RepoInfo maps), the list's height, and what stands in for an
  // empty list: "" while there are repos to offer.
  Q_PROPERTY(QVariantList existingRepos READ existingRepos NOTIFY phaseChanged)
  Q_PROPERTY(int repoListHeight READ currentRepoListHeight NOTIFY phaseChanged)
  Q_PROPERTY(QString noRepoOffered READ noRepoOffered NOTIFY phaseChanged)
  // "URL: /r/SLUG  (final slug set by the server)", "…" for an empty slug; Continue's state.
  Q_PROPERTY(QString slugPreview READ slugPreview NOTIFY newRepoNameChanged)
  Q_PROPERTY(bool canCreate READ canCreate NOTIFY newRepoNameChanged)
  // chooseFolder and rebindWarning: the target's display name and the step's texts.
  Q_PROPERTY(QString targetName READ targetName NOTIFY phaseChanged)
  Q_PROPERTY(QString chooseFolderTitle READ chooseFolderTitle NOTIFY phaseChanged)
  Q_PROPERTY(QString proposedFolder READ proposedFolder NOTIFY phaseChanged)
  Q_PROPERTY(QString proposedFolderDisplay READ proposedFolderDisplay NOTIFY phaseChanged)
  Q_PROPERTY(QString openPanelMessage READ openPanelMessage NOTIFY phaseChanged)
  Q_PROPERTY(QString rebindMessage READ rebindMessage NOTIFY phaseChanged)
  // done and failed.
  Q_PROPERTY(QString doneText READ doneText NOTIFY phaseChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY phaseChanged)

 public:
  using BoundCallback = std::function<void(const RepoInfo& repo, const QString& folderPath,
                                           const std::optional<QByteArray>& bookmark)>;

  struct Options {
    std::shared_ptr<RepoCLIRunning> repoCLI;
    QSet<QString> boundRepoIds;  // not offered again
    QString defaultFolderRoot;   // a new folder is proposed under it
    std::optional<QString> fixedFolderOverride;
    std::shared_ptr<const FolderConfigReading> configReader;
    std::shared_ptr<const Bookmarks> bookmarks;
    BoundCallback onBound;  // called once a binding is confirmed
  };

  explicit AddRepoModel(Options options, QObject* parent = nullptr);

  const AddRepoPhase& currentPhase() const { return phase_; }
  const QString& newRepoName() const { return newRepoName_; }
  void setNewRepoName(const QString& name);

  // Lists the repos and shows step 1 (also "Back" and "Start over").
  Q_INVOKABLE QFuture<void> loadRepos();
  // Step 2 for a new repo named after newRepoName.
  Q_INVOKABLE void createNewRepo();
  // Step 2 for one of the listed repos (a row of step 1).
  Q_INVOKABLE void chooseRepo(const QString& repoId);
  // Step 2's "Use this folder": creates the proposed folder and uses it.
  Q_INVOKABLE QFuture<void> useProposedFolder();
  // Step 2's "Choose a different folder…", with the folder the open panel returned.
  Q_INVOKABLE QFuture<void> useChosenFolder(const QString& folderPath);
  // The warning's "Replace link": binds with force.
  Q_INVOKABLE QFuture<void> replaceLink();

  // Checks the folder's existing link, then warns or binds. (By value: the current phase may
  // hold the arguments, and these replace it.)
  QFuture<void> useFolder(BindTarget target, QString folderPath,
                          std::optional<QByteArray> bookmark);
  // Binds through kiv and confirms the repo in the list that follows.
  QFuture<void> bindFolder(BindTarget target, QString folderPath,
                           std::optional<QByteArray> bookmark, bool force);

 signals:
  void phaseChanged();
  void newRepoNameChanged();

 private:
  void setPhase(AddRepoPhase phase);
  void confirmBinding(const BindTarget& target, const QString& folderPath,
                      const std::optional<QByteArray>& bookmark,
                      const std::optional<QList<RepoInfo>>& repos);

  QString phaseText() const { return toText(phase_.kind); }
  QVariantList existingRepos() const;
  int currentRepoListHeight() const { return repoListHeight(phase_.existing.size()); }
  QString noRepoOffered() const;
  QString slugPreview() const;
  bool canCreate() const { return !slugify(newRepoName_).isEmpty(); }
  QString targetName() const;
  QString chooseFolderTitle() const;
  QString proposedFolder() const;
  QString proposedFolderDisplay() const;
  QString openPanelMessage() const;
  QString rebindMessage() const;
  QString doneText() const;
  QString errorMessage() const;

  Options options_;
  AddRepoPhase phase_;
  QString newRepoName_;
};

}  // namespace kiv::tray
