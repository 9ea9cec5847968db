#include "server/server.h"

#include <chrono>
#include <cstdio>

#include "server/http_util.h"

namespace kiv::server {
namespace {

// The largest body: a file at the size limit plus room for the form around it.
constexpr size_t kMaxBody = static_cast<size_t>(kMaxFileSize) + (1 << 20);
// Threads serving requests. Connections waiting for a request hold none, so this bounds only the
// requests in progress; a client moving many small files over a slow link has up to 32 at once.
constexpr size_t kWorkerThreads = 64;

std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string reasonFor(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 408:
      return "request timeout";
    case 413:
      return "request body too large";
    case 414:
      return "request URI too long";
    case 416:
      return "range not satisfiable";
    default:
      return status >= 500 ? "internal error" : "request failed";
  }
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;
  }
  std::string p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(p);
  if (n > 65535) return false;
  *host = h;
  *port = n;
  return true;
}

Result<std::unique_ptr<Server>> Server::Create(Options opts) {
  auto dir = PrepareDataDir(opts.DataDir);
  if (!dir) return Fail(Error::Wrap("preparing data directory " + opts.DataDir, dir.error()));
  if (!dir->Fixed.empty()) {
    std::string list;
    for (const auto& f : dir->Fixed) list += (list.empty() ? "" : ", ") + f;
    std::fprintf(stderr, "kiv-server: took group and other access away from %s\n", list.c_str());
  }
  for (const auto& p : dir->Problems) std::fprintf(stderr, "kiv-server: warning: %s\n", p.c_str());
  auto store = OpenStore(StoreConfig{opts.DataDir, opts.DatabaseURL, opts.BlobsURL});
  if (!store) return Fail(store.error());
  std::unique_ptr<Server> s(new Server(std::move(opts), std::move(*store)));
  const Options& o = s->app_->Opts();
  if (!o.TLSCert.empty()) {
    if (auto tls = s->http_->UseTLS(o.TLSCert, o.TLSKey); !tls) return Fail(tls.error());
  }
  s->setUp();
  return s;
}

Server::Server(Options opts, std::unique_ptr<Store> store) {
  app_ = std::make_unique<App>(std::move(opts), std::move(store));
  // Behind a reverse proxy every connection is the proxy's: those are not capped.
  RateLimits* limits = &app_->Limits();
  http_ = std::make_unique<ConnectionServer>(
      app_->Opts().Connections, [limits](const std::string& peer) {
        return limits->TrustsProxy(peer) ? std::string() : AddressKey(peer);
      });
}

void Server::setUp() {
  httplib::Server& srv = *http_;
  srv.set_payload_max_length(kMaxBody);
  // A client syncing many files sends them one after another on one connection; an idle
  // connection is closed soon, so that a stop never waits long for one. How long a request may
  // take to arrive, and how slowly bodies may move, is the connection layer's (ConnectionLimits).
  srv.set_keep_alive_max_count(1000);
  srv.set_keep_alive_timeout(1);
  // Fills in a JSON body for the errors the HTTP layer produces on its own (unknown route,
  // body too large, malformed request).
  srv.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_length_ > 0)
          return httplib::Server::HandlerResponse::Unhandled;
        SendError(res, res.status, reasonFor(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  srv.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        SendInternalError(res, Error(what));
      });
  RegisterAuthRoutes(srv, *app_);
  RegisterRepoRoutes(srv, *app_);
  RegisterSyncRoutes(srv, *app_);
  RegisterPushRoute(srv, *app_);
  RegisterPublishRoutes(srv, *app_);
}

Result<std::string> Server::Bind() {
  const Options& o = app_->Opts();
  auto port = http_->Bind(o.Host, o.Port);
  if (!port) {
    return Fail(Error::Wrap("cannot listen on " + hostForURL(o.Host) + ":" + std::to_string(o.Port),
                            port.error()));
  }
  std::string scheme = o.TLSCert.empty() ? "http://" : "https://";
  std::string url = scheme + hostForURL(o.Host) + ":" + std::to_string(*port);
  std::string pub = o.PublicURL.empty() ? url : o.PublicURL;
  while (!pub.empty() && pub.back() == '/') pub.pop_back();
  app_->SetPublicURL(pub);
  return url;
}

Status Server::Serve() { return http_->Run(kWorkerThreads); }

void Server::Stop() { http_->Stop(); }

}  // namespace kiv::server
