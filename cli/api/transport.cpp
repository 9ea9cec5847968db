#include "api/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kiv::api {

namespace {

// State shared with libcurl's callbacks during one exchange.
struct Transfer {
  const Context* Ctx = nullptr;
  const Request* Req = nullptr;
  int64_t Offset = 0;    // next request-body byte to send
  int64_t Reported = 0;  // request-body bytes last told to Req->Sent
  int Pending = 0;       // status of the header block being received
  bool HeadersDone = false;
  Response Resp;
  std::optional<Error> LocalErr;      // a sink or body error that stopped the transfer
  std::optional<std::string> Inline;  // a small body, read whole before the request
};

// Bodies up to this size are read before the request and go out with its headers in one
// write: for a small file that halves the packets and wake-ups on both ends.
constexpr int64_t kInlineBody = 64 * 1024;

Result<std::string> readWhole(const RequestBody& body) {
  std::string out(static_cast<size_t>(body.Size()), '\0');
  size_t done = 0;
  while (done < out.size()) {
    Result<size_t> n =
        body.ReadAt(static_cast<int64_t>(done), out.data() + done, out.size() - done);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("request body ended early");
    done += *n;
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new header block: interim 1xx answers come before the real one.
    size_t sp = line.find(' ');
    t->Pending = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, t->Pending);
    }
    t->Resp.Headers.clear();
  } else if (trim(line).empty()) {
    if (t->Pending >= 200) {
      t->Resp.StatusCode = t->Pending;
      t->HeadersDone = true;
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->Resp.Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (t->Req->Sink != nullptr && t->Resp.StatusCode < 400) {
    if (auto st = (*t->Req->Sink)(chunk); !st) {
      t->LocalErr = st.error();
      return 0;  // anything short of the chunk size aborts the transfer
    }
    return chunk.size();
  }
  t->Resp.Body.append(chunk);
  return chunk.size();
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<size_t> got = t->Req->Body->ReadAt(t->Offset, buf, size * n);
  if (!got) {
    t->LocalErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  t->Offset += static_cast<int64_t>(*got);
  return *got;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t->Offset = offset;
  return CURL_SEEKFUNC_OK;
}

// Called often while data moves and about once a second while it does not.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->Req->Sent != nullptr && ulnow > t->Reported) {
    t->Reported = ulnow;
    (*t->Req->Sent)(ulnow);
  }
  return t->Ctx->Cancelled() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void setMethodAndBody(CURL* c, const Request& req, Transfer& t) {
  if (req.Body == nullptr && req.Method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(req.Body ? req.Body->Size() : 0));
  if (t.Inline) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.Inline->data());
  } else if (req.Body != nullptr) {
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  if (req.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
}

void setOptions(CURL* c, const Request& req, curl_slist* headers, Transfer& t, char* errbuf,
                std::chrono::milliseconds timeout) {
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // paths are already escaped as we want them
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);  // the connection waits between files
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.MaxSendSpeed > 0) {
    curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(req.MaxSendSpeed));
  }
  if (req.MaxRecvSpeed > 0) {
    curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(req.MaxRecvSpeed));
    // libcurl looks at the pace only between runs of up to a hundred buffer reads; with its
    // usual buffer a file of a megabyte or two arrives in one run, unpaced. A buffer of about
    // a thousandth of the rate keeps each run near a tenth of a second.
    long buffer = static_cast<long>(std::clamp<int64_t>(req.MaxRecvSpeed / 1024, 1024, 16384));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, buffer);
  }
  setMethodAndBody(c, req, t);
}

// "METHOD URL: detail", without the query, which may hold a sign-in token.
Error networkError(const Request& req, CURLcode rc, const char* errbuf) {
  std::string_view url(req.URL);
  url = url.substr(0, url.find('?'));
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return Error::WithPayload(fmt::format("{} {}: {}", req.Method, url, detail),
                            NetworkError{static_cast<int>(rc)});
}

}  // namespace

Attempt Exchange(const Context& ctx, const Request& req, std::chrono::milliseconds timeout) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Attempt out;
  // One handle per thread, reset for each request: it keeps the connection to the server open
  // between requests, which saves a connect per file when many small files go through.
  thread_local std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (handle) curl_easy_reset(handle.get());
  CURL* c = handle.get();
  if (c == nullptr) {
    out.Err = Error("initialising HTTP client failed");
    return out;
  }
  curl_slist* list = nullptr;
  for (const std::string& h : req.Headers) {
    if (curl_slist* next = curl_slist_append(list, h.c_str())) list = next;
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);
  Transfer t;
  t.Ctx = &ctx;
  t.Req = &req;
  if (req.Body != nullptr && req.Body->Size() <= kInlineBody) {
    auto whole = readWhole(*req.Body);
    if (!whole) {
      out.Err = std::move(whole.error());
      return out;
    }
    t.Inline = std::move(*whole);
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  setOptions(c, req, headers.get(), t, errbuf, timeout);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && t.HeadersDone) {
    out.Resp = std::move(t.Resp);
  } else if (ctx.Cancelled()) {
    out.Err = Context::CancelledErr();
  } else if (t.LocalErr) {
    out.Err = std::move(t.LocalErr);
  } else {
    // The answer may have arrived before its body failed; the caller decides what that means.
    if (rc == CURLE_OK) rc = CURLE_WEIRD_SERVER_REPLY;
    out.Err = networkError(req, rc, errbuf);
    if (t.HeadersDone) out.Resp = std::move(t.Resp);
  }
  return out;
}

}  // namespace kiv::api
