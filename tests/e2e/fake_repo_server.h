// A stand-in server for one repo, for the cases a real server would never produce (paths
// that must not reach the disk) or that need exact timing (a request held open).
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace kiv::e2e {

struct FakeFile {
  std::string Path, SHA256, FileID, Content;
};

class FakeRepoServer {
 public:
  std::vector<FakeFile> Files;
  // The first pull (or push) request is held open this long before it is answered.
  std::chrono::milliseconds HoldFirstPull{0}, HoldFirstPush{0};
  int PushStatus = 200;
  std::string PushBody = R"({"ok":true})";
  // When set, the manifest request is answered 200 with this body instead of Files.
  std::optional<std::string> ManifestBody;

  FakeRepoServer() {
    server_.Get(R"(/api/sync/[^/]+/server-manifest)", [this](const auto&, auto& res) {
      if (ManifestBody) return res.set_content(*ManifestBody, "application/json");
      OrderedJson files = OrderedJson::array();
      for (const auto& f : Files) {
        files.push_back({{"path", f.Path},
                         {"sha256", f.SHA256},
                         {"size", f.Content.size()},
                         {"fileId", f.FileID}});
      }
      res.set_content(DumpJSON(OrderedJson{{"files", files}}), "application/json");
    });
    server_.Get(R"(/api/sync/[^/]+/pull/(.+))", [this](const httplib::Request& req, auto& res) {
      if (pulls_++ == 0) hold(HoldFirstPull);
      for (const auto& f : Files) {
        if (f.FileID == req.matches[1])
          return res.set_content(f.Content, "application/octet-stream");
      }
      res.status = 404;
      res.set_content(R"({"error":"not found"})", "application/json");
    });
    server_.Post(R"(/api/sync/[^/]+/push)", [this](const auto&, auto& res) {
      if (pushes_++ == 0) hold(HoldFirstPush);
      res.status = PushStatus;
      res.set_content(PushBody, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeRepoServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Pushes() const { return pushes_; }

 private:
  void hold(std::chrono::milliseconds d) {
    for (auto end = std::chrono::steady_clock::now() + d;
         !stopping_ && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> pulls_{0}, pushes_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace kiv::e2e
