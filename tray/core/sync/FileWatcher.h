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

  const QString& path() const { return path_; }

 protected:
  FileWatcher(QString path, Callback callback)
      : path_(std::move(path)), callback_(std::move(callback)) {}

  QString path_;
  Callback callback_;
};

}  // namespace kiv::tray
