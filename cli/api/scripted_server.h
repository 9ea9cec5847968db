// Test helper: an HTTP server on 127.0.0.1 that records every request and answers with a
// script of replies, one per request. Only the api tests include it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::api::testing {

struct Reply {
  int Status = 200;
  std::string Body = "{}";
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;
  // When set, the body goes out first and the connection then stays silent this long.
  std::chrono::milliseconds Stall{0};
  // When set, nothing at all is answered for this long.
  std::chrono::milliseconds Delay{0};
};

// One part of a multipart form, in the order received.
struct Part {
  std::string Name, Filename, ContentType, Content;
};

struct Seen {
  std::string Method;
  std::string Target;  // path and query exactly as sent
  std::string Body;    // empty for a multipart form: see Parts
  std::vector<Part> Parts;
  httplib::Headers Headers;
  std::chrono::steady_clock::time_point At;

  bool Has(const std::string& name) const { return Headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? "" : it->second;
  }
};

class ScriptedServer {
 public:
  ScriptedServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) { serve(req, res, reader); };
    server_.Get(
        ".*", [handle](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
    server_.Post(".*", [handle](const httplib::Request& q, httplib::Response& r,
                                const httplib::ContentReader& reader) { handle(q, r, &reader); });
    // One request per connection, so that stopping never waits for a client's idle
    // keep-alive connection to time out.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so do not hand out a server before.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    Seen s{req.method, req.target, req.body, {}, req.headers, std::chrono::steady_clock::now()};
    if (reader != nullptr) read(req, *reader, s);
    Reply r{500, "{\"error\":\"script ran out\"}"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
      if (!script_.empty()) {
        r = script_.front();
        script_.pop_front();
      }
    }
    pause(r.Delay);
    res.status = r.Status;
    for (const auto& [k, v] : r.Headers) res.set_header(k, v);
    if (r.Stall.count() == 0) {
      res.set_content(r.Body, r.ContentType);
      return;
    }
    res.set_chunked_content_provider(r.ContentType, [this, r](size_t, httplib::DataSink& sink) {
      sink.write(r.Body.data(), r.Body.size());
      pause(r.Stall);
      sink.done();
      return true;
    });
  }

  // The raw body, or for a multipart form its parts (the library parses those itself).
  static void read(const httplib::Request& req, const httplib::ContentReader& reader, Seen& s) {
    if (!req.is_multipart_form_data()) {
      reader([&s](const char* data, size_t n) {
        s.Body.append(data, n);
        return true;
      });
      return;
    }
    reader(
        [&s](const httplib::MultipartFormData& f) {
          s.Parts.push_back(Part{f.name, f.filename, f.content_type, ""});
          return true;
        },
        [&s](const char* data, size_t n) {
          s.Parts.back().Content.append(data, n);
          return true;
        });
  }

  void pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<Seen> seen_;
};

}  // namespace kiv::api::testing
