#include "server/server.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "server/http_util.h"

namespace kiv::server {
namespace {

// The largest body: a file at the size limit plus room for the form around it.
constexpr size_t kMaxBody = static_cast<size_t>(kMaxFileSize) + (1 << 20);
// Each keep-alive connection holds a thread while it is open; a client moving many small files over
// a slow link keeps up to 32 of them busy at once.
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
  if (!s->http_->is_valid()) return Fail("cannot load the TLS certificate or key");
  s->setUp();
  return s;
}

Server::Server(Options opts, std::unique_ptr<Store> store) {
  if (!opts.TLSCert.empty()) {
    http_ = std::make_unique<httplib::SSLServer>(opts.TLSCert.c_str(), opts.TLSKey.c_str());
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  app_ = std::make_unique<App>(std::move(opts), std::move(store));
}

void Server::setUp() {
  httplib::Server& srv = *http_;
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  srv.set_payload_max_length(kMaxBody);
  // Small answers go out at once instead of waiting on delayed acknowledgements.
  srv.set_tcp_nodelay(true);
  // A client syncing many files sends them one after another on one connection; an idle
  // connection is closed soon, so that a stop never waits long for one.
  srv.set_keep_alive_max_count(1000);
  srv.set_keep_alive_timeout(1);
  srv.set_read_timeout(std::chrono::seconds(30));
  srv.set_write_timeout(std::chrono::seconds(30));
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
  int port = o.Port;
  if (port == 0) {
    port = http_->bind_to_any_port(o.Host);
    if (port < 0) return Fail("cannot listen on " + o.Host + ":0");
  } else if (!http_->bind_to_port(o.Host, port)) {
    return Fail("cannot listen on " + hostForURL(o.Host) + ":" + std::to_string(port));
  }
  std::string scheme = o.TLSCert.empty() ? "http://" : "https://";
  std::string url = scheme + hostForURL(o.Host) + ":" + std::to_string(port);
  std::string pub = o.PublicURL.empty() ? url : o.PublicURL;
  while (!pub.empty() && pub.back() == '/') pub.pop_back();
  app_->SetPublicURL(pub);
  return url;
}

Status Server::Serve() {
  if (stopRequested_) return {};
  if (!http_->listen_after_bind()) return Fail("the listening socket failed");
  return {};
}

void Server::Stop() {
  stopRequested_ = true;
  // stop() only takes effect once the accept loop runs; wait for it briefly.
  for (int i = 0; i < 200 && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http_->stop();
}

}  // namespace kiv::server
