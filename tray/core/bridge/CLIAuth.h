// The sign-in bridge: runs kiv's sign-in commands for the auth manager. Which commands to run and
// what the answers mean is the auth manager's business.
#pragma once

#include <QFuture>
#include <QString>
#include <QStringList>
#include <optional>

#include "bridge/CLIResult.h"

namespace kiv::tray {

// Runs kiv once with the given arguments. The future settles with the result (a non-zero exit
// status included) or the launch error; continue on the main thread with
// `future.then(receiver, ...)`.
class CLIAuthRunning {
 public:
  virtual ~CLIAuthRunning() = default;
  virtual QFuture<CLIRunOutcome> run(const QStringList& arguments) = 0;
};

// Runs kiv on CLIRunner's pool, naming `serverURL` (when given) in front of the arguments.
class CLIAuth final : public CLIAuthRunning {
 public:
  explicit CLIAuth(std::optional<QString> serverURL) : serverURL_(std::move(serverURL)) {}
  QFuture<CLIRunOutcome> run(const QStringList& arguments) override;
  const std::optional<QString>& serverURL() const { return serverURL_; }

 private:
  std::optional<QString> serverURL_;
};

// The auth manager's failures.
struct AuthError {
  enum class Kind { CLIFailed, UnexpectedResponse };

  static AuthError cliFailed(QString message) { return {Kind::CLIFailed, std::move(message)}; }
  static AuthError unexpectedResponse() { return {Kind::UnexpectedResponse, {}}; }

  // What the user is shown: the message, or "Unexpected response from the kiv CLI".
  QString description() const;

  bool operator==(const AuthError&) const = default;

  Kind kind = Kind::UnexpectedResponse;
  QString message;  // for CLIFailed only
};

}  // namespace kiv::tray
