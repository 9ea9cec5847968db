// One tray per user: the first launch listens on a local socket; a later launch hands its
// command-line links to it, or asks it to show its window when it has none, and exits.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kiv::tray {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // What a launch without links sends. Where there is no system tray, launching the program
  // again is the user's only way back to a window they closed.
  static constexpr char kShowRequest[] = "show";

  explicit SingleInstance(QString name, QObject* parent = nullptr);

  // True when another instance took the links, or the request to show itself when there are
  // none (this launch should exit); false when this one is now the instance (it listens from
  // here on).
  bool handOver(const QStringList& links);

 signals:
  void linkReceived(const QString& link);
  void showRequested();

 private:
  void readConnection();

  QString name_;
  QLocalServer server_;
};

// The socket name for this user.
QString defaultInstanceName();

}  // namespace kiv::tray
