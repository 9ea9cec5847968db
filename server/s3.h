// File contents in an S3-compatible object store, for servers that share one PostgreSQL
// database (--blobs s3://BUCKET?endpoint=URL&region=R). Requests are path-style
// (ENDPOINT/BUCKET/KEY) and signed with SigV4 by libcurl. Each content is the object
// "blobs/<sha256 hex>"; new contents are spooled to a local file while they are hashed, then
// sent in one PUT whose x-amz-content-sha256 the store checks, so a corrupted upload is refused
// rather than stored. A PUT answered 200 is durable: that is the point after which a row may use
// the content.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/blobs.h"

namespace kiv::server {

struct S3Config {
  std::string Bucket;
  // scheme://host[:port], without a trailing slash.
  std::string Endpoint;
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;
  // Put before each content's hash to make its key.
  std::string Prefix = "blobs/";
  long ConnectTimeoutSeconds = 10;
  // A transfer slower than 1 KiB/s for this long is abandoned (and retried).
  long LowSpeedSeconds = 30;
  // Tries of one request that fails for a reason that may pass (5xx, SlowDown, a lost
  // connection); the waits between them grow from 100 ms.
  int Attempts = 4;
  // Keys a listing asks for at a time; 0 leaves it to the store (1000 on S3).
  int ListPageSize = 0;
};

// Parses "s3://BUCKET?endpoint=URL&region=R" (region optional); the credentials are not part of
// it.
Result<S3Config> ParseBlobsURL(std::string_view url);

// Takes the credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN,
// and the region, when the URL had none, from AWS_REGION or AWS_DEFAULT_REGION. Missing
// credentials or region fail.
using EnvLookup = std::function<const char*(const char*)>;
Status S3SettingsFromEnv(S3Config& config, const EnvLookup& env);

// An answer of the store that is not a success, as its status and error Code.
struct S3Failure {
  long Status = 0;
  std::string Code;
};

// One bucket of an object store. Safe to use from several threads at once.
class S3Client {
 public:
  explicit S3Client(S3Config config);
  const S3Config& Config() const { return config_; }

  Status CreateBucket();
  // The object's size; nullopt when there is no such object.
  Result<std::optional<int64_t>> Head(const std::string& key);
  // Sends the file at `path` as `key`, claiming `payloadSHA256` as its hash (the store refuses
  // the object when the bytes do not match).
  Status Put(const std::string& key, const std::string& path, const std::string& payloadSHA256);
  // Removing a missing object succeeds.
  Status Delete(const std::string& key);
  // Every key under `prefix`, page after page.
  Result<std::vector<std::string>> List(const std::string& prefix);
  // The object open for reading, streamed; a not-exist error when there is none.
  Result<std::unique_ptr<ContentReader>> Open(const std::string& key);

  // One request's libcurl handle with what every request shares: the URL of `key` (with
  // `query`, already encoded and in the order of its names, as it is signed), SigV4 signing with
  // the payload hash given, credentials, time limits and `extra` headers.
  struct Handle {
    Handle(const S3Config& c, const std::string& key, const std::string& query,
           const std::string& payloadSHA256, const std::vector<std::string>& extra);
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string sigv4;
  };

 private:
  S3Config config_;
};

// The blob store on an object store. New contents are spooled under DATA/s3-spool.
class S3BlobStore : public BlobStore {
 public:
  S3BlobStore(const std::string& dataDir, S3Config config);

  Status Init() override;
  Result<std::unique_ptr<BlobWriter>> Create() override;
  // Sends the content unless the store has an object of that name and size already.
  Status Place(BlobWriter& w, const std::string& sha) override;
  std::vector<std::string> SyncPaths(const std::string&) const override { return {}; }
  Result<std::unique_ptr<ContentReader>> Open(const std::string& sha) const override;
  Status Remove(const std::string& sha) override;
  Result<std::vector<std::string>> List() const override;
  // The object is there with that size: the store checked its hash when it took it.
  bool Holds(const std::string& sha, int64_t size) const override;

  S3Client& Client() const { return client_; }

 private:
  std::string key(const std::string& sha) const { return client_.Config().Prefix + sha; }

  mutable S3Client client_;
  SpoolDir spool_;
};

}  // namespace kiv::server
