// Small helpers for the tests that talk to a running kiv-server.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "server/crypto.h"
#include "support/server_harness.h"

namespace kiv::server::testing {

using testsupport::ServerHarness;
using testsupport::ServerOptions;

inline std::unique_ptr<ServerHarness> StartServer(ServerOptions opts = {}) {
  auto h = ServerHarness::Start(std::move(opts));
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
  return h ? std::move(*h) : nullptr;
}

// A client for the server signed in as `email`.
inline std::unique_ptr<httplib::Client> SignedIn(ServerHarness& h, const std::string& email) {
  auto token = h.SignIn(email);
  EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().Message());
  auto c = std::make_unique<httplib::Client>(h.BaseURL());
  if (token) c->set_bearer_token_auth(*token);
  return c;
}

inline Json BodyJSON(const httplib::Result& res) {
  if (!res) return Json();
  auto j = ParseJSON(res->body);
  return j ? *j : Json();
}

// Creates a repo from the JSON request body and returns its response record.
inline Json CreateRepo(httplib::Client& c, const std::string& request) {
  auto res = c.Post("/api/repos", request, "application/json");
  EXPECT_TRUE(res && res->status == 201) << (res ? res->body : "no response");
  Json j = BodyJSON(res);
  return j.contains("repo") ? j["repo"] : Json();
}

inline std::string NewRepoID(httplib::Client& c, const std::string& slug) {
  Json repo = CreateRepo(c, R"({"slug":")" + slug + R"("})");
  return repo.is_object() ? repo.value("id", "") : "";
}

// A push's metadata matching `content`.
inline OrderedJson PushMetadata(const std::string& path, const std::string& content,
                                const std::string& visibility) {
  OrderedJson meta;
  meta["path"] = path;
  meta["sha256"] = SHA256Hex(content);
  meta["size"] = content.size();
  meta["lastModified"] = "2024-05-01T09:30:00.250Z";
  meta["visibility"] = visibility;
  return meta;
}

// Pushes `content` as `path` with metadata matching it; `edit` may alter the metadata first.
inline httplib::Result Push(httplib::Client& c, const std::string& repoID, const std::string& path,
                            const std::string& content,
                            const std::function<void(OrderedJson&)>& edit = {}) {
  OrderedJson meta = PushMetadata(path, content, "public");
  if (edit) edit(meta);
  httplib::MultipartFormDataItems items = {
      {"metadata", DumpJSON(meta), "", ""},
      {"file", content, "upload.bin", "application/octet-stream"},
  };
  return c.Post(("/api/sync/" + repoID + "/push").c_str(), items);
}

inline Json Manifest(httplib::Client& c, const std::string& repoID) {
  auto res = c.Get("/api/sync/" + repoID + "/server-manifest");
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no response");
  Json j = BodyJSON(res);
  return j.contains("files") ? j["files"] : Json::array();
}

inline httplib::Result Pull(httplib::Client& c, const std::string& repoID,
                            const std::string& fileID) {
  return c.Get("/api/sync/" + repoID + "/pull/" + fileID);
}

// A self-signed certificate for 127.0.0.1 and its key, made with openssl in `dir`: the paths
// {certificate, key}, or nullopt when openssl failed.
inline std::optional<std::pair<std::string, std::string>> MakeTestCertificate(
    const std::string& dir) {
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return std::pair{cert, key};
}

// The error text of a JSON error response, or "" when the body is not one.
inline std::string ErrorText(const httplib::Result& res) {
  Json j = BodyJSON(res);
  return j.is_object() && j.contains("error") && j["error"].is_string()
             ? j["error"].get<std::string>()
             : "";
}

}  // namespace kiv::server::testing
