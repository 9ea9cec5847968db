/*
 * Stores content-addressed blobs in an S3-compatible object store through libcurl. ParseBlobsURL
 * and S3SettingsFromEnv fill an S3Config from the --blobs URL and the environment. S3Client builds
 * one signed Handle per attempt and runs it through perform, which retries transient failures
 * after backOff, while answerError turns error answers into Errors. Downloads go through S3Reader,
 * which drives one curl multi transfer step by step and opens a new ranged GET after a seek or a
 * dropped connection. S3BlobStore spools new blobs locally, and Place then uploads each under
 * key(sha) unless an object of that size is already there.
 */
#include "server/s3.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "server/rules.h"
#include "server/store.h"

namespace kiv::server {
namespace {

// The hash of an empty payload, sent with every request that has no body.
constexpr const char* kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Error and listing bodies are read up to this size; anything longer is not an answer of ours.
constexpr size_t kMaxBody = 8 * 1024 * 1024;
// A download reads ahead of its reader at most this much before it pauses.
constexpr size_t kReadAhead = 1024 * 1024;

// curl_global_init must run before other libcurl calls; the function-local static runs it once
// even when several threads arrive together. normalEndpoint, each Handle and the S3Client
// constructor call this first. Its result is not acted on.
void initCurl() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Decodes the five named XML entities and numeric ones. An unknown named entity is copied as
// written, and an '&' with no later ';' ends decoding with the rest copied unchanged. For example
// "a&amp;b&#65;" becomes "a&bA".
std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t end = s.find(';', i);
    if (end == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    std::string_view ent = s.substr(i + 1, end - i - 1);
    if (ent == "amp")
      out += '&';
    else if (ent == "lt")
      out += '<';
    else if (ent == "gt")
      out += '>';
    else if (ent == "quot")
      out += '"';
    else if (ent == "apos")
      out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      long c = ent[1] == 'x' ? std::strtol(std::string(ent.substr(2)).c_str(), nullptr, 16)
                             : std::strtol(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (c > 0 && c < 0x80) out += static_cast<char>(c);  // keys and tokens here are ASCII
    } else {
      out += std::string(s.substr(i, end - i + 1));
    }
    // Moves onto the ';' so the loop's increment resumes after the entity.
    i = end;
  }
  return out;
}

// The text of each <tag>...</tag> in `xml`, in order (no nesting of the same tag in the answers
// read here).
std::vector<std::string> xmlAll(std::string_view xml, std::string_view tag) {
  std::vector<std::string> out;
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // Each search starts after the previous closing tag, so matches come out in document order
  // without overlap; an opening tag with no close ends the scan.
  size_t at = 0;
  for (;;) {
    size_t start = xml.find(open, at);
    if (start == std::string_view::npos) break;
    start += open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(xmlUnescape(xml.substr(start, end - start)));
    at = end + close.size();
  }
  return out;
}

// Used for the Code, Message and listing fields of store answers.
std::optional<std::string> xmlFirst(std::string_view xml, std::string_view tag) {
  auto all = xmlAll(xml, tag);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Codes by which stores say they are out of space (besides HTTP 507).
bool isStorageFullCode(const std::string& code) {
  return code == "QuotaExceeded" || code == "XMinioStorageFull" || code == "InsufficientStorage" ||
         code == "StorageFull";
}

// Whether a failure of the transfer itself may pass on a second try.
bool transientCurl(CURLcode rc) {
  // Connection, timeout, send, receive, empty-reply, short-transfer and TLS-handshake failures
  // count; any other code, such as the write error from collectBody's abort, fails at once.
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Other statuses, 4xx included, are retried only when the body's code is SlowDown.
bool transientStatus(long status, const std::string& code) {
  return status == 500 || status == 502 || status == 503 || status == 504 || code == "SlowDown";
}

// Waits 100 << min(attempt, 5) ms plus 0 to 99 ms of jitter: attempt 0 waits 100 to 199 ms,
// attempt 2 400 to 499 ms, and from attempt 5 on 3200 to 3299 ms. The generator is per thread, so
// concurrent callers share no state.
void backOff(int attempt) {
  static thread_local std::minstd_rand rng(std::random_device{}());
  const int base = 100 << std::min(attempt, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(base + static_cast<int>(rng() % 100)));
}

// The error for a store's answer: "S3 PUT bucket/key: 403 AccessDenied: message".
Error answerError(const std::string& what, long status, const std::string& body) {
  // On the general path the status and code travel as an S3Failure payload, so callers can test
  // them without parsing the text.
  S3Failure f{status, xmlFirst(body, "Code").value_or("")};
  std::string msg = what + ": HTTP " + std::to_string(status);
  if (!f.Code.empty()) msg += " " + f.Code;
  if (auto m = xmlFirst(body, "Message")) msg += ": " + *m;
  // Out-of-space answers wrap a StorageFull payload and 404 an ENOENT error, so callers can tell
  // these cases from other failures.
  if (status == 507 || isStorageFullCode(f.Code)) {
    return Error::WithCause(msg, Error::WithPayload("object store is full", StorageFull{}));
  }
  if (status == 404) return Error::WithCause(msg, Error::FromErrno(what, ENOENT));
  return Error::WithPayload(msg, std::move(f));
}

// Write callback for perform. Returning 0, fewer bytes than offered, makes libcurl stop the
// transfer with a write error.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (body->size() + len > kMaxBody) return 0;  // aborts the transfer
  body->append(data, len);
  return len;
}

// The state of one upload attempt: the file to send and how far into it libcurl has read. pread
// leaves the descriptor's own offset alone, so only this field sets the position.
struct Upload {
  int fd = -1;
  int64_t offset = 0;
};

// Read callback: fills libcurl's buffer from the tracked offset and advances it. A 0 return at end
// of file ends the body; EINTR is retried, and any other read error aborts the transfer.
size_t readUpload(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  for (;;) {
    ssize_t got = pread(up->fd, buf, size * n, static_cast<off_t>(up->offset));
    if (got >= 0) {
      up->offset += got;
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// Lets libcurl rewind the body when it must send it again. Only absolute positions are supported,
// and a seek just moves the offset the next pread uses.
int seekUpload(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<Upload*>(user)->offset = offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// ---- configuration ----

namespace {

// A '%' not followed by two hex digits makes the whole value invalid: "a%2Fb" gives "a/b", while
// "a%2" gives nothing.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// 3 to 63 characters of lowercase letters, digits, '-' and '.', beginning and ending with a letter
// or digit: "my-bucket" passes, "My-Bucket" and "-ab" fail.
bool validBucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
      return false;
    }
  }
  return std::isalnum(static_cast<unsigned char>(b.front())) &&
         std::isalnum(static_cast<unsigned char>(b.back()));
}

// scheme://host[:port] from what the administrator gave; nullopt when it is not such a URL.
std::optional<std::string> normalEndpoint(const std::string& url) {
  initCurl();
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr,
         *user = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, 0);
    curl_url_get(u, CURLUPART_PATH, &path, 0);
    curl_url_get(u, CURLUPART_QUERY, &query, 0);
    curl_url_get(u, CURLUPART_USER, &user, 0);
    const bool web =
        scheme && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    // A path of "/" counts as none, so a trailing slash is dropped; a longer path, a query or user
    // info makes the URL unusable.
    const bool bare = (!path || std::strcmp(path, "/") == 0) && !query && !user;
    if (web && host && *host && bare) {
      out = std::string(scheme) + "://" + host;
      // The port is appended only when the URL names one.
      if (port) *out += std::string(":") + port;
    }
    for (char* p : {scheme, host, port, path, query, user}) curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// The bucket is everything before '?', less one trailing '/'. The query allows only endpoint and
// region, each percent-decoded. Empty pairs such as "&&" are skipped, a pair without '=' has an
// empty value, and a repeated name overrides the earlier one. An endpoint is required; a missing
// region is left to S3SettingsFromEnv.
Result<S3Config> ParseBlobsURL(std::string_view url) {
  const std::string shown(url);
  // Every error repeats the given URL and the expected form.
  auto bad = [&](const std::string& why) {
    return Fail("--blobs " + shown + ": " + why +
                " (expected s3://BUCKET?endpoint=http[s]://HOST[:PORT]&region=REGION)");
  };
  constexpr std::string_view kScheme = "s3://";
  if (!url.starts_with(kScheme)) return bad("only s3:// object stores are supported");
  url.remove_prefix(kScheme.size());
  S3Config c;
  size_t q = url.find('?');
  c.Bucket = std::string(url.substr(0, q));
  if (!c.Bucket.empty() && c.Bucket.back() == '/') c.Bucket.pop_back();
  if (c.Bucket.empty()) return bad("no bucket");
  if (!validBucket(c.Bucket)) return bad("\"" + c.Bucket + "\" is not a valid bucket name");
  std::string_view query = q == std::string_view::npos ? "" : url.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!value) return bad("bad percent-encoding in " + name);
    if (name == "endpoint") {
      auto ep = normalEndpoint(*value);
      if (!ep) return bad("endpoint \"" + *value + "\" is not an http(s)://HOST[:PORT] URL");
      c.Endpoint = *ep;
    } else if (name == "region") {
      c.Region = *value;
    } else {
      return bad("unknown parameter \"" + name + "\"");
    }
  }
  if (c.Endpoint.empty()) return bad("no endpoint");
  return c;
}

// Runs after ParseBlobsURL: both key variables are required and the session token is optional. A
// region from the URL wins; otherwise AWS_REGION, then AWS_DEFAULT_REGION.
Status S3SettingsFromEnv(S3Config& config, const EnvLookup& env) {
  auto get = [&](const char* name) {
    const char* v = env(name);
    return std::string(v ? v : "");
  };
  config.AccessKey = get("AWS_ACCESS_KEY_ID");
  config.SecretKey = get("AWS_SECRET_ACCESS_KEY");
  config.SessionToken = get("AWS_SESSION_TOKEN");
  if (config.AccessKey.empty() || config.SecretKey.empty()) {
    return Fail(
        "--blobs s3://... needs the object store's credentials in AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY");
  }
  if (config.Region.empty()) config.Region = get("AWS_REGION");
  if (config.Region.empty()) config.Region = get("AWS_DEFAULT_REGION");
  if (config.Region.empty()) {
    return Fail("--blobs s3://... needs a region: add &region=... or set AWS_REGION");
  }
  // The region goes into the signing string "aws:amz:REGION:s3", so a ':' or other separator is
  // refused.
  for (char c : config.Region) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return Fail("--blobs: \"" + config.Region + "\" is not a region name");
    }
  }
  return {};
}

// ---- requests ----

S3Client::Handle::Handle(const S3Config& c, const std::string& key, const std::string& query,
                         const std::string& payloadSHA256, const std::vector<std::string>& extra) {
  initCurl();
  curl = curl_easy_init();
  // Path-style; without a bucket the endpoint names it (virtual-hosted, for tests).
  std::string url = c.Endpoint;
  // With a bucket the URL is ENDPOINT/BUCKET/KEY?QUERY. The key and query are appended as given,
  // with no encoding here.
  if (!c.Bucket.empty()) url += "/" + c.Bucket;
  if (!key.empty()) url += "/" + key;
  if (!query.empty()) url += "?" + query;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only http and https are allowed for the transfer.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  sigv4 = "aws:amz:" + c.Region + ":s3";
  // libcurl signs each request with AWS Signature Version 4 for this region and the s3 service,
  // using the user name and password set below as the key pair.
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  // Separately: an access key may hold ':'.
  curl_easy_setopt(curl, CURLOPT_USERNAME, c.AccessKey.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, c.SecretKey.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, c.ConnectTimeoutSeconds);
  // A transfer under 1024 bytes per second for LowSpeedSeconds aborts as a timeout, which
  // transientCurl treats as retryable.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, c.LowSpeedSeconds);
  // The payload hash header is part of what is signed; bodiless requests pass the empty-payload
  // hash.
  headers = curl_slist_append(headers, ("x-amz-content-sha256: " + payloadSHA256).c_str());
  if (!c.SessionToken.empty()) {
    headers = curl_slist_append(headers, ("x-amz-security-token: " + c.SessionToken).c_str());
  }
  for (const std::string& h : extra) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
}

// The easy handle is cleaned up before the header list it points at is freed.
S3Client::Handle::~Handle() {
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
}

namespace {

// One request as perform sends it: a bodiless GET by default. A PUT reads uploadSize bytes from
// uploadFd.
struct Request {
  const char* method = "GET";
  std::string key;
  std::string query;
  std::string payloadSHA256 = kEmptySHA256;
  int uploadFd = -1;
  int64_t uploadSize = 0;
};

// length stays -1 when the answer gives no Content-Length.
struct Answer {
  long status = 0;
  std::string body;
  curl_off_t length = -1;
};

// For example "S3 PUT bucket/key", or only the bucket when there is no key.
std::string describe(const S3Config& c, const Request& r) {
  return "S3 " + std::string(r.method) + " " + c.Bucket + (r.key.empty() ? "" : "/" + r.key);
}

// Runs the request, again after a pause while it fails for a reason that may pass; returns the
// last answer, which may be any status.
Result<Answer> perform(const S3Config& c, const Request& r) {
  const std::string what = describe(c, r);
  for (int attempt = 0;; ++attempt) {
    // A fresh Handle and upload cursor per attempt, so a retried PUT reads its file again from
    // byte 0.
    S3Client::Handle h(c, r.key, r.query, r.payloadSHA256, {});
    Answer a;
    Upload up{r.uploadFd, 0};
    const std::string method = r.method;
    if (method == "HEAD") {
      curl_easy_setopt(h.curl, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
      curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.uploadSize));
      curl_easy_setopt(h.curl, CURLOPT_READFUNCTION, readUpload);
      curl_easy_setopt(h.curl, CURLOPT_READDATA, &up);
      curl_easy_setopt(h.curl, CURLOPT_SEEKFUNCTION, seekUpload);
      curl_easy_setopt(h.curl, CURLOPT_SEEKDATA, &up);
    } else if (method != "GET") {
      curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, r.method);
    }
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &a.body);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h.curl);
    // With Attempts 3, attempts 0 and 1 may retry and attempt 2 returns whatever happened.
    const bool last = attempt + 1 >= c.Attempts;
    if (rc != CURLE_OK) {
      if (transientCurl(rc) && !last) {
        backOff(attempt);
        continue;
      }
      // The error buffer's text is preferred; when libcurl left it empty, the generic text for the
      // code is used.
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return Fail(what + ": " + detail);
    }
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_getinfo(h.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &a.length);
    // The last answer is returned whatever its status, so each caller judges it.
    if (transientStatus(a.status, xmlFirst(a.body, "Code").value_or("")) && !last) {
      backOff(attempt);
      continue;
    }
    return a;
  }
}

}  // namespace

S3Client::S3Client(S3Config config) : config_(std::move(config)) { initCurl(); }

// A PUT with no key addresses the bucket itself; only 200 counts as success.
Status S3Client::CreateBucket() {
  Request r{.method = "PUT"};
  auto a = perform(config_, r);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(answerError(describe(config_, r), a->status, a->body));
  return {};
}

// A missing object is a success with no size, so callers can tell absence from failure.
Result<std::optional<int64_t>> S3Client::Head(const std::string& key) {
  Request r{.method = "HEAD", .key = key};
  auto a = perform(config_, r);
  if (!a) return Fail(a.error());
  if (a->status == 404) return std::optional<int64_t>();
  if (a->status != 200) return Fail(answerError(describe(config_, r), a->status, a->body));
  if (a->length < 0) return Fail(describe(config_, r) + ": the answer has no Content-Length");
  return std::optional<int64_t>(a->length);
}

Status S3Client::Put(const std::string& key, const std::string& path,
                     const std::string& payloadSHA256) {
  // readUpload sends the file from this descriptor; it is closed after perform returns, whatever
  // the outcome.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Fail(Error::FromErrno("stat " + path, err));
  }
  // The size is read once by fstat and announced as the body length for every attempt.
  Request r{.method = "PUT",
            .key = key,
            .payloadSHA256 = payloadSHA256,
            .uploadFd = fd,
            .uploadSize = static_cast<int64_t>(st.st_size)};
  auto a = perform(config_, r);
  close(fd);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(answerError(describe(config_, r), a->status, a->body));
  return {};
}

Status S3Client::Delete(const std::string& key) {
  Request r{.method = "DELETE", .key = key};
  auto a = perform(config_, r);
  if (!a) return Fail(a.error());
  // 404 counts as removed, so deleting an absent object, or deleting twice, succeeds.
  if (a->status == 200 || a->status == 204 || a->status == 404) return {};
  return Fail(answerError(describe(config_, r), a->status, a->body));
}

// Gathers every key under prefix across as many pages as the store returns, following
// NextContinuationToken while IsTruncated is "true".
Result<std::vector<std::string>> S3Client::List(const std::string& prefix) {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  for (;;) {
    // Parameters in the order of their names: libcurl signs the query as it is given.
    Request r{.method = "GET"};
    if (token) r.query = "continuation-token=" + PercentEncode(*token) + "&";
    r.query += "list-type=2&";
    if (config_.ListPageSize > 0)
      r.query += "max-keys=" + std::to_string(config_.ListPageSize) + "&";
    r.query += "prefix=" + PercentEncode(prefix);
    auto a = perform(config_, r);
    if (!a) return Fail(a.error());
    if (a->status != 200) return Fail(answerError(describe(config_, r), a->status, a->body));
    // A 200 body that is not a bucket listing is refused rather than read as no keys.
    if (a->body.find("<ListBucketResult") == std::string::npos) {
      return Fail(describe(config_, r) + ": the answer is not a listing");
    }
    for (std::string& k : xmlAll(a->body, "Key")) keys.push_back(std::move(k));
    if (xmlFirst(a->body, "IsTruncated").value_or("false") != "true") return keys;
    auto next = xmlFirst(a->body, "NextContinuationToken");
    // A truncated page with no token, an empty one or the previous token would loop forever, so it
    // is an error.
    if (!next || next->empty() || next == token) {
      return Fail(describe(config_, r) + ": a truncated listing without a way to go on");
    }
    token = std::move(next);
  }
}

// ---- streamed downloads ----

namespace {

// Reads an object through one GET at a time: sequential reads go on with the open transfer,
// which pauses while the reader is behind; a read elsewhere opens a new GET from there (with a
// Range). Every answer is checked against the object's size, so a short or mismatching answer
// is an error rather than the end of the file.
class S3Reader : public ContentReader {
 public:
  S3Reader(const S3Config& c, std::string key) : config_(c), key_(std::move(key)) {}
  ~S3Reader() override { closeTransfer(); }

  // Opens the object from its start and waits for the answer's headers.
  Status Start() { return openAt(0); }

  // Goes on with the current transfer when offset is where it stands or inside data already
  // buffered; otherwise it reopens at offset. Returns 0 only at or past the object's end.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    if (offset < 0) return Fail("negative read offset");
    if (offset >= size_) return 0;
    // Example: pos_ 1000 with 500 bytes buffered. A read at 1200 skips 200 buffered bytes and
    // continues; a read at 1600 or 900 opens a new GET.
    if (offset >= pos_ && offset < pos_ + static_cast<int64_t>(available())) {
      taken_ += static_cast<size_t>(offset - pos_);  // a short skip within what has arrived
      pos_ = offset;
    } else if (offset != pos_ || !multi_) {
      if (auto st = openAt(offset); !st) return Fail(st.error());
    }
    for (int retries = 0;;) {
      if (auto st = pump(); !st) return Fail(st.error());
      if (available() > 0) break;
      // The transfer ended cleanly: stopping short of size_ is an error, otherwise the object has
      // been read to its end.
      if (result_ == CURLE_OK) {
        if (pos_ < size_)
          return Fail(what() + ": the answer ended early at byte " + std::to_string(pos_) + " of " +
                      std::to_string(size_));
        return 0;
      }
      // The connection went: go on from where it stopped, a few times.
      if (!transientCurl(result_) || ++retries >= config_.Attempts) {
        return Fail(what() + ": " + curl_easy_strerror(result_));
      }
      backOff(retries);
      // Reopens with a Range from pos_, so bytes already handed out are not fetched again, and
      // checkExtent confirms the size is unchanged.
      if (auto st = openAt(pos_); !st) return Fail(st.error());
    }
    // Copies at most what has arrived, so a read may return fewer than n bytes.
    const size_t k = std::min(n, available());
    std::memcpy(buf, buf_.data() + taken_, k);
    taken_ += k;
    pos_ += static_cast<int64_t>(k);
    return k;
  }

 private:
  std::string what() const { return "S3 GET " + config_.Bucket + "/" + key_; }
  size_t available() const { return buf_.size() - taken_; }

  // The easy handle must leave the multi handle before the multi is cleaned up and the Handle
  // destroyed.
  void closeTransfer() {
    if (multi_) {
      curl_multi_remove_handle(multi_, handle_->curl);
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    handle_.reset();
  }

  // Resets all transfer state, then opens a GET from offset, with "Range: bytes=offset-" when
  // offset is past 0, and steps the transfer until its final headers arrive or it ends.
  Status openAt(int64_t offset) {
    closeTransfer();
    buf_.clear();
    taken_ = 0;
    pos_ = offset;
    status_ = 0;
    headersDone_ = false;
    done_ = false;
    paused_ = false;
    result_ = CURLE_OK;
    errorBody_.clear();
    contentRange_.clear();
    std::vector<std::string> extra;
    if (offset > 0) extra.push_back("Range: bytes=" + std::to_string(offset) + "-");
    // Opening is retried like any request; a failure while reading is handled by the caller.
    for (int attempt = 0;; ++attempt) {
      handle_ = std::make_unique<S3Client::Handle>(config_, key_, "", kEmptySHA256, extra);
      CURL* c = handle_->curl;
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
      curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
      multi_ = curl_multi_init();
      curl_multi_add_handle(multi_, c);
      while (!headersDone_ && !done_) {
        if (auto st = step(); !st) return st;
      }
      const bool last = attempt + 1 >= config_.Attempts;
      // The transfer ended before any headers with a curl error: a connection-level failure,
      // retried as perform would.
      if (done_ && !headersDone_ && result_ != CURLE_OK) {
        if (transientCurl(result_) && !last) {
          closeTransfer();
          done_ = false;
          backOff(attempt);
          continue;
        }
        return Fail(what() + ": " + curl_easy_strerror(result_));
      }
      // Body bytes may already be in buf_ by now; they stay for ReadAt.
      if (status_ == 200 || status_ == 206) break;
      // An error answer: read its body for the code, then decide.
      while (!done_) {
        if (auto st = step(); !st) return st;
      }
      if (transientStatus(status_, xmlFirst(errorBody_, "Code").value_or("")) && !last) {
        closeTransfer();
        headersDone_ = done_ = false;
        status_ = 0;
        errorBody_.clear();
        backOff(attempt);
        continue;
      }
      return Fail(answerError(what(), status_, errorBody_));
    }
    return checkExtent(offset);
  }

  // The answer covers the object from `offset` to its end, and agrees with its known size.
  Status checkExtent(int64_t offset) {
    curl_off_t length = -1;
    curl_easy_getinfo(handle_->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    int64_t total = -1;
    // A 200 carries the whole object, so it is acceptable only for a read from 0, and its
    // Content-Length is the object's size.
    if (status_ == 200) {
      if (offset != 0) return Fail(what() + ": the store ignored the Range of a read");
      total = length;
    } else {
      long long first = -1, end = -1, whole = -1;
      // For a read from 100 of a 1000-byte object the store must answer "bytes 100-999/1000" with
      // a Content-Length of 900; a range not starting at offset or stopping before the last byte
      // is refused.
      if (std::sscanf(contentRange_.c_str(), "bytes %lld-%lld/%lld", &first, &end, &whole) != 3 ||
          first != offset || end != whole - 1) {
        return Fail(what() + ": unexpected Content-Range \"" + contentRange_ +
                    "\" for a read from " + std::to_string(offset));
      }
      total = whole;
      if (length >= 0 && length != end - first + 1) {
        return Fail(what() + ": Content-Length disagrees with Content-Range");
      }
    }
    if (total < 0) return Fail(what() + ": the answer has no length");
    // Every transfer of one reader must report the same total, so bytes from objects of different
    // sizes are never joined.
    if (size_ != kUnknown && total != size_) {
      return Fail(what() + ": the object's size changed from " + std::to_string(size_) + " to " +
                  std::to_string(total));
    }
    size_ = total;
    return {};
  }

  // Moves the transfer on until data has arrived or it has ended.
  Status pump() {
    while (available() == 0 && !done_) {
      if (auto st = step(); !st) return st;
    }
    return {};
  }

  // Runs the multi handle once and records the finish message. It waits up to one second for
  // socket activity only when nothing is buffered, the transfer is neither paused nor finished.
  Status step() {
    // A paused transfer resumes only after the reader has drained the buffer. The buffer is
    // emptied first because libcurl may hand over the held data through onData during
    // curl_easy_pause.
    if (paused_ && available() == 0) {
      paused_ = false;
      buf_.clear();
      taken_ = 0;
      curl_easy_pause(handle_->curl, CURLPAUSE_CONT);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Fail(what() + ": " + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (!done_ && available() == 0 && !paused_) {
      mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail(what() + ": " + curl_multi_strerror(mc));
    }
    return {};
  }

  // Each new status line resets the status and Content-Range, so only the last header block's
  // values count.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<S3Reader*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->status_ = 0;
      self->contentRange_.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos)
        self->status_ = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      if (self->status_ >= 200) self->headersDone_ = true;  // not after a 100 Continue
    } else if (line.size() > 14 && strncasecmp(line.data(), "content-range:", 14) == 0) {
      std::string_view v = line.substr(14);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
        v.remove_suffix(1);
      }
      self->contentRange_ = std::string(v);
    }
    return size * n;
  }

  // Success data is appended to buf_ until kReadAhead bytes wait unread. Then the transfer pauses,
  // and libcurl keeps this chunk to deliver again on resume.
  static size_t onData(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<S3Reader*>(user);
    const size_t len = size * n;
    if (self->status_ != 200 && self->status_ != 206) {
      if (self->errorBody_.size() + len > kMaxBody) return 0;
      self->errorBody_.append(data, len);
      return len;
    }
    if (self->available() >= kReadAhead) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Drops handed-out bytes once they reach kReadAhead or nothing is left unread, so buf_ does
    // not grow with the whole object.
    if (self->taken_ >= kReadAhead || self->taken_ == self->buf_.size()) {
      self->buf_.erase(0, self->taken_);
      self->taken_ = 0;
    }
    self->buf_.append(data, len);
    return len;
  }

  // Size not yet known: the first checkExtent sets it, and later answers must agree.
  static constexpr int64_t kUnknown = INT64_MAX;

  S3Config config_;  // a copy: a reader may outlive a request's view of the store
  std::string key_;
  std::unique_ptr<S3Client::Handle> handle_;
  CURLM* multi_ = nullptr;
  // Data received but not yet fully handed out: onData appends here, and ReadAt takes from taken_
  // on.
  std::string buf_;
  size_t taken_ = 0;  // bytes of buf_ handed out
  int64_t pos_ = 0;   // the object offset of buf_[taken_]
  int64_t size_ = kUnknown;
  long status_ = 0;
  // headersDone_ turns true at the end of a final header block. done_ turns true when the multi
  // handle reports the transfer finished, with its code in result_. paused_ is set when onData
  // paused the transfer because the buffer was full.
  bool headersDone_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::string errorBody_;
  std::string contentRange_;
};

}  // namespace

// Start opens the transfer before the reader is returned, so a missing object or an error answer
// fails here rather than on the first read.
Result<std::unique_ptr<ContentReader>> S3Client::Open(const std::string& key) {
  auto r = std::make_unique<S3Reader>(config_, key);
  if (auto st = r->Start(); !st) return Fail(st.error());
  return std::unique_ptr<ContentReader>(std::move(r));
}

// ---- the blob store ----

S3BlobStore::S3BlobStore(const std::string& dataDir, S3Config config)
    : client_(std::move(config)), spool_(dataDir + "/s3-spool", /*shared=*/true) {}

Status S3BlobStore::Init() { return spool_.Init(); }

// New blobs are written to the local spool under dataDir/s3-spool and reach the store only in
// Place.
Result<std::unique_ptr<BlobWriter>> S3BlobStore::Create() { return spool_.Create(); }

// Objects are named by their hash, so an existing object of the same size counts as the same
// content and the upload is skipped. A writer already marked placed is not uploaded again.
Status S3BlobStore::Place(BlobWriter& w, const std::string& sha) {
  if (w.Placed()) return {};
  auto found = client_.Head(key(sha));
  if (!found) return Fail(found.error());
  if (*found && **found == w.Size()) return {};  // same content already stored
  if (auto st = client_.Put(key(sha), w.Path(), sha); !st) return st;
  w.MarkPlaced();
  return {};
}

Result<std::unique_ptr<ContentReader>> S3BlobStore::Open(const std::string& sha) const {
  return client_.Open(key(sha));
}

Status S3BlobStore::Remove(const std::string& sha) { return client_.Delete(key(sha)); }

// Keeps only keys whose part after the prefix is a lowercase 64-hex hash, so other objects in the
// bucket are ignored.
Result<std::vector<std::string>> S3BlobStore::List() const {
  const std::string& prefix = client_.Config().Prefix;
  auto keys = client_.List(prefix);
  if (!keys) return Fail(keys.error());
  std::vector<std::string> out;
  for (const std::string& k : *keys) {
    if (!k.starts_with(prefix)) continue;
    std::string sha = k.substr(prefix.size());
    if (IsSHA256Hex(sha)) out.push_back(std::move(sha));
  }
  return out;
}

// Any error on the HEAD counts as not held.
bool S3BlobStore::Holds(const std::string& sha, int64_t size) const {
  auto found = client_.Head(key(sha));
  return found && *found && **found == size;
}

}  // namespace kiv::server
