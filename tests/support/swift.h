// A private object store for tests: OpenStack Swift from the Debian packages that
// scripts/setup.sh installs, with its S3 API (s3api) and tempauth. Its configuration, rings
// (one replica on one device directory) and data live in a temporary directory; the account,
// container and object servers and then the proxy run on free 127.0.0.1 ports, each as one
// process. They stop, and the directory goes, when the object is destroyed; if the test program
// dies first, they get SIGKILL from the kernel.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::testsupport {

class SwiftServer {
 public:
  // The S3 credentials of the test user: the access key holds a ':' as tempauth's do.
  static constexpr const char* kAccessKey = "test:tester";
  static constexpr const char* kSecretKey = "testing";
  static constexpr const char* kRegion = "us-east-1";

  // Whether the Swift servers are installed.
  static bool Installed();
  static Result<std::unique_ptr<SwiftServer>> Start();
  ~SwiftServer();
  SwiftServer(const SwiftServer&) = delete;
  SwiftServer& operator=(const SwiftServer&) = delete;

  // "http://127.0.0.1:PORT", the proxy that speaks S3.
  std::string Endpoint() const;
  // A new empty bucket; returns its name.
  Result<std::string> CreateBucket();
  // The --blobs URL of `bucket`.
  std::string BlobsURL(const std::string& bucket) const;

 private:
  explicit SwiftServer(std::string root) : root_(std::move(root)) {}
  Status writeConfig();
  Status launch(const std::string& name);
  Status waitForWrites();
  void stop(pid_t& pid);

  std::string root_;
  int proxyPort_ = 0;
  int accountPort_ = 0;
  int containerPort_ = 0;
  int objectPort_ = 0;
  pid_t account_ = -1, container_ = -1, object_ = -1, proxy_ = -1;
  int buckets_ = 0;
};

// The test program's one Swift, started on first use and stopped at exit, so that each test
// pays only for a bucket of its own. nullptr when Swift is not installed; `why` then says so.
Result<SwiftServer*> SharedSwift(std::string* why);

// The --blobs URL of a new empty bucket on that Swift, with the credentials put in this
// process's environment (AWS_ACCESS_KEY_ID, ...) for the servers and stores it starts; nullopt,
// with `why` set, where Swift is not installed.
Result<std::optional<std::string>> NewTestBucket(std::string* why);

}  // namespace kiv::testsupport
