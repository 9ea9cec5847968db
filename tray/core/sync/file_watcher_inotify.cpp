// The Linux watcher: one inotify watch per directory of the tree, new directories added as they
// appear, events gathered for the latency and delivered as one batch.
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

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

 private:
  bool addWatch(const QString& dir, uint32_t extraFlags);
  void watchTree(const QString& dir, bool reportContents);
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
}

bool InotifyFileWatcher::addWatch(const QString& dir, uint32_t extraFlags) {
  int wd = inotify_add_watch(fd_, QFile::encodeName(dir).constData(),
                             kWatchMask | IN_ONLYDIR | extraFlags);
  if (wd < 0) return false;  // vanished meanwhile, or out of watches: skipped
  dirs_.insert(wd, dir);
  return true;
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
    note(path_);  // events were lost; the receiver rescans anyway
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
  if (pending_.isEmpty() || !isRunning()) return;
  QStringList batch = std::move(pending_);
  pending_.clear();
  pendingSet_.clear();
  Callback callback = callback_;  // the callback may stop or even destroy this watcher
  callback(batch);
}

}  // namespace

std::unique_ptr<FileWatcher> FileWatcher::create(QString path, Callback callback,
                                                 std::chrono::milliseconds latency) {
  return std::make_unique<InotifyFileWatcher>(std::move(path), std::move(callback), latency);
}

}  // namespace kiv::tray
