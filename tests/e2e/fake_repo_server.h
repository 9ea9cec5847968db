// A stand-in server for one repo, for the cases a real server would never produce (paths
// that must not reach the disk) or that need exact timing (a request held open).
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace kiv::e2e {

struct FakeFile {
  std::string Path, SHA256, FileID, Content;
  int64_t AnnouncedSize = -1;  // the size the manifest lists; -1: the content's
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
  // Runs (on the server's thread) before the first pull is answered: the moment a download
  // is under way, for edits "during the sync".
  std::function<void()> OnFirstPull;
  // Pulls of these file IDs are answered 404, as when another device replaced the version.
  std::set<std::string> GoneIDs;
  // When set, a pull sends this many bytes of the body and then stalls until the server stops:
  // every pull, or only those of StallIDs when it is not empty.
  size_t StallAfterBytes = 0;
  std::set<std::string> StallIDs;
  // The answer to the push of one path (instead of PushStatus), after a delay.
  struct PushAnswer {
    int Status = 200;
    std::chrono::milliseconds Delay{0};
  };
  std::map<std::string, PushAnswer> PushAnswers;
  // When set, a successful push is answered as kiv-server does: with the stored file, its ID
  // "pushed-" and the path.
  bool NamePushedFiles = false;

  FakeRepoServer() {
    server_.Get(R"(/api/sync/[^/]+/server-manifest)", [this](const auto&, auto& res) {
      ++listings_;
      if (ManifestBody) return res.set_content(*ManifestBody, "application/json");
      OrderedJson files = OrderedJson::array();
      for (const auto& f : Files) {
        files.push_back({{"path", f.Path},
                         {"sha256", f.SHA256},
                         {"size", f.AnnouncedSize >= 0 ? f.AnnouncedSize
                                                       : static_cast<int64_t>(f.Content.size())},
                         {"fileId", f.FileID}});
      }
      res.set_content(DumpJSON(OrderedJson{{"files", files}}), "application/json");
    });
    server_.Get(R"(/api/sync/[^/]+/pull/(.+))", [this](const httplib::Request& req, auto& res) {
      // One answer at a time, so that OnFirstPull is over before any other download is answered.
      std::lock_guard lock(pullMu_);
      if (pulls_++ == 0) {
        hold(HoldFirstPull);
        if (OnFirstPull) OnFirstPull();
      }
      for (const auto& f : Files) {
        if (f.FileID != req.matches[1] || GoneIDs.contains(f.FileID)) continue;
        if (StallAfterBytes == 0 || (!StallIDs.empty() && !StallIDs.contains(f.FileID))) {
          return res.set_content(f.Content, "application/octet-stream");
        }
        std::string body = f.Content;
        return res.set_content_provider(
            body.size(), "application/octet-stream",
            [this, body](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset == 0) sink.write(body.data(), std::min(StallAfterBytes, body.size()));
              hold(std::chrono::hours(1));
              return false;
            });
      }
      res.status = 404;
      res.set_content(R"({"error":"not found"})", "application/json");
    });
    server_.Post(R"(/api/sync/[^/]+/push)", [this](const httplib::Request& req, auto& res) {
      if (pushes_++ == 0) hold(HoldFirstPush);
      res.status = PushStatus;
      res.set_content(PushBody, "application/json");
      // The metadata part of the form names the file.
      std::string meta = req.has_file("metadata") ? req.get_file_value("metadata").content : "";
      for (const auto& [path, answer] : PushAnswers) {
        if (meta.find(R"("path":")" + path + '"') == std::string::npos) continue;
        hold(answer.Delay);
        res.status = answer.Status;
        if (answer.Status >= 400) {
          res.set_content(R"({"error":"refused )" + path + R"("})", "application/json");
        }
      }
      if (auto m = ParseJSON(meta); NamePushedFiles && res.status < 400 && m) {
        std::string path = m->value("path", "");
        OrderedJson file = {{"path", path},
                            {"sha256", m->value("sha256", "")},
                            {"size", m->value("size", 0)},
                            {"fileId", "pushed-" + path}};
        res.set_content(DumpJSON(OrderedJson{{"ok", true}, {"file", file}}), "application/json");
      }
      size_t at = meta.find(R"("path":")");
      if (at == std::string::npos) return;
      at += 8;
      std::lock_guard lock(pushMu_);
      pushedPaths_.insert(meta.substr(at, meta.find('"', at) - at));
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
  int Listings() const { return listings_; }
  // The paths pushes were received for.
  std::set<std::string> PushedPaths() {
    std::lock_guard lock(pushMu_);
    return pushedPaths_;
  }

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
  std::atomic<int> pulls_{0}, pushes_{0}, listings_{0};
  std::atomic<bool> stopping_{false};
  std::mutex pullMu_;
  std::mutex pushMu_;
  std::set<std::string> pushedPaths_;
};

}  // namespace kiv::e2e
