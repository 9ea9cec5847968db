// Watches one folder tree and hands batches of changed paths to a callback. One backend per
// platform (file_watcher_inotify.cpp on Linux) behind this interface.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

namespace kiv::tray {

class FileWatcher {
 public:
  using Callback = std::function<void(const QStringList& paths)>;
  using OverflowCallback = std::function<void()>;

  // Changes are gathered for about this long before one batch is delivered.
  static constexpr std::chrono::milliseconds kLatency{1000};

  // This platform's watcher for the tree at `path`. It delivers on the thread that created it,
  // which must run an event loop (the main thread in the tray); each batch lists every path
  // that changed (files and directories, hidden ones included) once, in the order first seen.
  static std::unique_ptr<FileWatcher> create(QString path, Callback callback,
                                             std::chrono::milliseconds latency = kLatency);

  virtual ~FileWatcher() = default;
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching; when the platform refuses, the watcher stays stopped. Directories that
  // appear later are watched too.
  virtual void start() = 0;
  // No callback arrives after this; stopping a stopped watcher does nothing. Destroying a
  // watcher stops it.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;

  // Told when changes may have gone unreported: the platform dropped queued events, or ran out
  // of watches for part of the tree. It arrives where the batches do, just before the batch
  // gathered with it; the receiver should rescan the tree.
  void setOverflowCallback(OverflowCallback callback) { overflowCallback_ = std::move(callback); }
  // Adds watches for directories of the tree that have none (after running out of watches, or
  // after lost events hid new directories). Reports nothing: callers read watchesWholeTree().
  virtual void rewatch() = 0;
  // False while some directory of the tree could not be watched.
  virtual bool watchesWholeTree() const = 0;

  // Test hooks, since neither case can be provoked without changing system settings: act as if
  // the platform had dropped its queued events, or had only `limit` watches to give (negative:
  // no limit of our own).
  virtual void simulateQueueOverflow() = 0;
  virtual void setWatchLimitForTesting(int limit) = 0;

  const QString& path() const { return path_; }

 protected:
  FileWatcher(QString path, Callback callback)
      : path_(std::move(path)), callback_(std::move(callback)) {}

  QString path_;
  Callback callback_;
  OverflowCallback overflowCallback_;
};

}  // namespace kiv::tray
