// The fixture of the tray's integration tests: a real kiv-server with dev sign-in, and the
// real kiv as the executable of every run, with a throw-away HOME.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "bridge/CLIRunner.h"
#include "support/server_harness.h"

namespace kiv::tray::testing {

class RealKivFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::ServerHarness::Start();
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    url_ = QString::fromStdString(server_->BaseURL());
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "KIV_SERVER"}) saved_[name] = qgetenv(name);
    qputenv("HOME", QFile::encodeName(home_.path()));
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("KIV_SERVER");
    CLIRunner::setExecutableOverride(QStringLiteral(KIV_BINARY));
  }
  void TearDown() override {
    CLIRunner::setExecutableOverride(std::nullopt);
    for (auto [name, value] : saved_.asKeyValueRange()) {
      if (value.isNull())
        qunsetenv(name.c_str());
      else
        qputenv(name.c_str(), value);
    }
  }

  std::unique_ptr<testsupport::ServerHarness> server_;
  QString url_;
  QTemporaryDir home_;
  QMap<std::string, QByteArray> saved_;
};

}  // namespace kiv::tray::testing
