// The records the server's endpoints send and receive, and their JSON form. Decoding ignores
// unknown members, leaves missing or null members empty, and fails on a member of the wrong
// type; nothing here throws. The one required member is the server manifest's `files`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kiv::api {

struct User {
  std::string ID;
  std::string Email;
  std::optional<std::string> Username;
  std::optional<std::string> DisplayName;
  std::optional<std::string> Bio;
  std::optional<std::vector<std::string>> Links;
  std::optional<std::string> AvatarFileID;
  std::string CreatedAt;
  std::string UpdatedAt;

  // Absent or null links become an empty list, so a user passed on always has one.
  void NormalizeLinks();
};

struct Repo {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Visibility;
};

// One file of the server manifest.
struct ServerFile {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string FileID;
  bool operator==(const ServerFile&) const = default;
};

// Sent with each pushed file. Hash, size and time are those of the planned manifest entry.
struct PushMetadata {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string LastModified;
  std::string Visibility;
  std::optional<std::string> Caption;
  std::optional<double> SortOrder;
};

struct MagicLinkRequest {
  std::string Email;
};
struct MagicLinkResponse {
  bool OK = false;
  std::string Token;  // non-empty only when the server skipped the e-mail
};
struct VerifyResponse {
  std::string Token;
  api::User User;
};
struct MeResponse {
  api::User User;
};
struct RegisterRequest {
  std::string Username;
};
struct RegisterResponse {
  api::User User;
};
struct ListReposResponse {
  std::vector<Repo> Repos;
};
struct CreateRepoRequest {
  std::string DisplayName;  // left out when empty
  std::string Slug;         // left out when empty
};
struct CreateRepoResponse {
  api::Repo Repo;
};
struct CommitRequest {
  std::vector<std::string> DeletedPaths;
};
struct CommitResponse {
  bool OK = false;
  int64_t Deleted = 0;
};

OrderedJson ToJSON(const MagicLinkRequest& r);
OrderedJson ToJSON(const RegisterRequest& r);
OrderedJson ToJSON(const CreateRepoRequest& r);
OrderedJson ToJSON(const CommitRequest& r);
// Fails when the sort order is not a finite number, which JSON cannot carry.
Result<OrderedJson> ToJSON(const PushMetadata& m);

Status FromJSON(const Json& j, User& out);
Status FromJSON(const Json& j, Repo& out);
Status FromJSON(const Json& j, ServerFile& out);
Status FromJSON(const Json& j, MagicLinkResponse& out);
Status FromJSON(const Json& j, VerifyResponse& out);
Status FromJSON(const Json& j, MeResponse& out);
Status FromJSON(const Json& j, RegisterResponse& out);
Status FromJSON(const Json& j, ListReposResponse& out);
Status FromJSON(const Json& j, CreateRepoResponse& out);
Status FromJSON(const Json& j, CommitResponse& out);

// The body of a server-manifest answer. An answer without a files member is not a manifest (a
// proxy's or a failing server's JSON): read as an empty repo it would make a sync delete every
// synced file. A null or empty list is what servers send for an empty repo. Read with a parser
// built for big documents: the list runs to megabytes.
Result<std::vector<ServerFile>> DecodeServerManifest(std::string_view body);

// Decodes a parsed body as a T; an earlier failure passes through unchanged.
template <class T>
Result<T> Decode(const Result<Json>& j) {
  if (!j) return Fail(j.error());
  T out;
  if (auto st = FromJSON(*j, out); !st) return Fail(st.error());
  return out;
}

}  // namespace kiv::api
