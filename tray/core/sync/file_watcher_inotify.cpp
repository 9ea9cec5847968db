// The Linux watcher: one inotify watch per directory of the tree, new directories added as they
// appear, events gathered for the latency and delivered as one batch. Lost events (a full queue)
// and directories left unwatched (no watches left) are reported before the batch.
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <utility>

#include "sync/FileWatcher.h"

namespace kiv::tray {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyFileWatcher final : public FileWatcher {
 public:
  InotifyFileWatcher(QString path, Callback callback, std::chrono::milliseconds latency)
      : FileWatcher(std::move(path), std::move(callback)) {
    timer_.setSingleShot(true);
    timer_.setInterval(latency);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { deliver(); });
  }
  ~InotifyFileWatcher() override { stop(); }

  void start() override;
  void stop() override;
  bool isRunning() const override { return fd_ >= 0; }
  void rewatch() override;
  bool watchesWholeTree() const override { return !missingWatches_; }
  void simulateQueueOverflow() override;
  void setWatchLimitForTesting(int limit) override { watchLimit_ = limit; }

 private:
  bool addWatch(const QString& dir, uint32_t extraFlags, bool reportMissing = true);
  void watchTree(const QString& dir, bool reportContents);
  void reportLoss();
  void forgetTree(const QString& dir);
  void readEvents();
  void handleEvent(const inotify_event& event);
  void note(const QString& path);
  void deliver();

  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer timer_;
  QHash<int, QString> dirs_;  // watch descriptor -> directory path
  QStringList pending_;
  QSet<QString> pendingSet_;
  bool lostEvents_ = false;      // to be reported with the next batch
  bool missingWatches_ = false;  // some directory has no watch
  int watchLimit_ = -1;
};

void InotifyFileWatcher::start() {
  if (isRunning()) return;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (!addWatch(path_, 0)) {  // the root may be a symbolic link to the folder
    stop();
    return;
  }
  watchTree(path_, false);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { readEvents(); });
}

void InotifyFileWatcher::stop() {
  notifier_.reset();
  timer_.stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  dirs_.clear();
  pending_.clear();
  pendingSet_.clear();
  lostEvents_ = false;
  missingWatches_ = false;
}

bool InotifyFileWatcher::addWatch(const QString& dir, uint32_t extraFlags, bool reportMissing) {
  int wd = -1;
  if (watchLimit_ >= 0 && dirs_.size() >= watchLimit_) {
    errno = ENOSPC;
  } else {
    wd = inotify_add_watch(fd_, QFile::encodeName(dir).constData(),
                           kWatchMask | IN_ONLYDIR | extraFlags);
  }
  if (wd >= 0) {
    dirs_.insert(wd, dir);
    return true;
  }
  // A directory that vanished meanwhile needs nothing; one we could not afford a watch for
  // leaves its changes unseen.
  if (errno == ENOSPC || errno == ENOMEM) {
    missingWatches_ = true;
    if (reportMissing) reportLoss();
  }
  return false;
}

void InotifyFileWatcher::rewatch() {
  if (!isRunning()) return;
  missingWatches_ = false;
  QSet<QString> watched(dirs_.cbegin(), dirs_.cend());
  QDirIterator it(path_, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QString dir = it.next();
    if (!it.fileInfo().isSymLink() && !watched.contains(dir)) addWatch(dir, IN_DONT_FOLLOW, false);
  }
}

void InotifyFileWatcher::reportLoss() {
  lostEvents_ = true;
  if (!timer_.isActive()) timer_.start();
}

void InotifyFileWatcher::simulateQueueOverflow() {
  if (!isRunning()) return;
  inotify_event event{};
  event.wd = -1;
  event.mask = IN_Q_OVERFLOW;
  handleEvent(event);
}

// Watches every directory below `dir` (not following links). For a directory that just
// appeared, its contents are reported too: they may have been created before its watch.
void InotifyFileWatcher::watchTree(const QString& dir, bool reportContents) {
  QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QString entry = it.next();
    QFileInfo info = it.fileInfo();
    if (info.isDir() && !info.isSymLink()) addWatch(entry, IN_DONT_FOLLOW);
    if (reportContents) note(entry);
  }
}

void InotifyFileWatcher::forgetTree(const QString& dir) {
  QString prefix = dir + u'/';
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (it.value() == dir || it.value().startsWith(prefix)) {
      inotify_rm_watch(fd_, it.key());
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyFileWatcher::readEvents() {
  alignas(inotify_event) char buffer[64 * 1024];
  while (fd_ >= 0) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: drained
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      handleEvent(*event);
      p += sizeof(inotify_event) + event->len;
    }
  }
}

void InotifyFileWatcher::handleEvent(const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    // Events were lost, among them perhaps new directories: watch those, and have the
    // receiver rescan.
    note(path_);
    rewatch();
    reportLoss();
    return;
  }
  auto dir = dirs_.constFind(event.wd);
  if (dir == dirs_.constEnd()) return;
  if (event.mask & IN_IGNORED) {
    dirs_.remove(event.wd);
    return;
  }
  QString path = *dir;
  if (event.len > 0) path += u'/' + QFile::decodeName(event.name);
  note(path);
  if (!(event.mask & IN_ISDIR)) return;
  if (event.mask & IN_MOVED_FROM) forgetTree(path);
  if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
    addWatch(path, IN_DONT_FOLLOW);
    watchTree(path, true);
  }
}

void InotifyFileWatcher::note(const QString& path) {
  if (pendingSet_.contains(path)) return;
  pendingSet_.insert(path);
  pending_.append(path);
  if (!timer_.isActive()) timer_.start();
}

void InotifyFileWatcher::deliver() {
  if ((pending_.isEmpty() && !lostEvents_) || !isRunning()) return;
  QStringList batch = std::move(pending_);
  pending_.clear();
  pendingSet_.clear();
  bool lost = std::exchange(lostEvents_, false);
  // Either callback may stop or even destroy this watcher: nothing of it is read after them.
  Callback callback = callback_;
  OverflowCallback overflowCallback = lost ? overflowCallback_ : nullptr;
  QPointer<QTimer> alive(&timer_);
  if (overflowCallback) overflowCallback();
  if (!batch.isEmpty() && alive && isRunning() && callback) callback(batch);
}

}  // namespace

std::unique_ptr<FileWatcher> FileWatcher::create(QString path, Callback callback,
                                                 std::chrono::milliseconds latency) {
  return std::make_unique<InotifyFileWatcher>(std::move(path), std::move(callback), latency);
}

}  // namespace kiv::tray
