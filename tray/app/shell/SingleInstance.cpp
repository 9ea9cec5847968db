/*
 * Keeps one tray per user through a local socket named after the user. handOver first tries to
 * connect; on success it sends each link as a UTF-8 line, or the show request when there are none.
 * If nothing answers, it removes any stale socket and listens itself. readConnection then turns
 * each incoming line into linkReceived or showRequested.
 */
#include "app/shell/SingleInstance.h"

#include <unistd.h>

#include <QLocalSocket>

namespace kiv::tray {
namespace {

// Bounds both the wait for a connection and the wait for the lines to be written.
constexpr int kTimeoutMs = 1000;

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::readConnection);
}

bool SingleInstance::handOver(const QStringList& links) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (socket.waitForConnected(kTimeoutMs)) {
    const QStringList lines = links.isEmpty() ? QStringList{QLatin1String(kShowRequest)} : links;
    for (const QString& line : lines) socket.write(line.toUtf8() + '\n');
    socket.flush();
    socket.waitForBytesWritten(kTimeoutMs);
    socket.disconnectFromServer();
    return true;
  }
  // Nobody answers: a socket file left by a crashed instance must not block this one.
  QLocalServer::removeServer(name_);
  // UserAccessOption lets only the same user connect.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(name_);
  return false;
}

void SingleInstance::readConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto readLines = [this, socket] {
      while (socket->canReadLine()) {
        const QString line = QString::fromUtf8(socket->readLine()).trimmed();
        // A line equal to the show request is never taken as a link, and blank lines are skipped.
        if (line == QLatin1String(kShowRequest)) {
          emit showRequested();
        } else if (!line.isEmpty()) {
          emit linkReceived(line);
        }
      }
    };
    connect(socket, &QLocalSocket::readyRead, this, readLines);
    readLines();  // lines that arrived before the connection was taken
  }
}

// For user id 1000 this gives kiv-tray-1000, so each user has their own instance.
QString defaultInstanceName() { return QStringLiteral("kiv-tray-%1").arg(::getuid()); }

}  // namespace kiv::tray
