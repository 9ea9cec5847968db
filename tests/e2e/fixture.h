// Shared set-up of the end-to-end tests: a real kiv-server, a temporary HOME, and helpers
// to run kiv against them and read its events.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "process.h"
#include "support/server_harness.h"

namespace kiv::e2e {

// The NDJSON lines of a run, parsed; a line that is not JSON fails the test.
std::vector<Json> Events(const std::string& out);
// The events of one type.
std::vector<Json> EventsOfType(const std::string& out, const std::string& type);

using testsupport::ReadFileOrEmpty;
using testsupport::WriteFile;
bool Exists(const std::string& path);
// The files of a folder without its .kiv directory: relative path -> content.
std::map<std::string, std::string> FolderFiles(const std::string& folder);

// Accepts connections on 127.0.0.1 and never answers: a server call "held open".
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string BaseURL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> clients_;
};

// With KIV_E2E_BACKEND=postgres-s3 the tests run on two kiv-server instances sharing one
// PostgreSQL database and one object-store bucket, and a folder handed to OnSecondServer is a
// device of its own (its own HOME, signed in on its own) that talks to the second instance.
class E2ETest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs kiv with HOME and KIV_SERVER set for this test; `cwd` defaults to the home dir.
  RunResult Kiv(const std::vector<std::string>& args, RunOptions opts = {});
  // Signs `email` in through `kiv login --email` (the server hands the token back), on every
  // device.
  void Login(const std::string& email);
  // Makes `folder` a device talking to the second instance, where the tests run on two; kiv runs
  // naming the folder (or working in it) then use that device's HOME and server.
  void OnSecondServer(const std::string& folder);
  // A new folder under the test's temporary directory.
  std::string Folder(const std::string& name);

  std::unique_ptr<testsupport::ServerHarness> server_;
  // The second instance, on two-instance runs only.
  std::unique_ptr<testsupport::ServerHarness> second_;
  std::unique_ptr<TempDir> tmp_;
  std::string home_;
  testsupport::ServerOptions serverOptions_;

 private:
  bool onSecond(const std::vector<std::string>& args, const std::string& cwd) const;

  std::string secondHome_;
  std::vector<std::string> secondFolders_;
};

}  // namespace kiv::e2e
