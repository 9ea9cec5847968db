// One tray per user: the first launch listens on a local socket; a later launch hands its
// command-line links to it and exits.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kiv::tray {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QString name, QObject* parent = nullptr);

  // True when another instance took `messages` (this launch should exit); false when this one
  // is now the instance (it listens from here on).
  bool handOver(const QStringList& messages);

 signals:
  void messageReceived(const QString& message);

 private:
  void readConnection();

  QString name_;
  QLocalServer server_;
};

// The socket name for this user.
QString defaultInstanceName();

}  // namespace kiv::tray
