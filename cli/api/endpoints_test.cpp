// The server's endpoints against a scripted server: what each sends, how answers decode, and
// the file transfers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "api/client.h"
#include "api/form.h"
#include "api/scripted_server.h"
#include "support/files.h"

namespace kiv::api {
namespace {

using testing::Reply;
using testing::ScriptedServer;
namespace fs = std::filesystem;

// Each test gets a fresh scripted server and a client bound to it with token tok, repo repo-1 and
// a 1 ms back-off base.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NewClient(srv_.URL(), "tok");
    client_.BackoffBase = std::chrono::milliseconds(1);
    client_.WithRepo("repo-1");
  }

  // Writes data under the test's temporary directory and returns the full path; the tests also
  // call it again to rewrite an existing file.
  std::string writeFile(const std::string& name, const std::string& data) {
    std::string path = (dir_ / name).string();
    kiv::testsupport::WriteFile(path, data);
    return path;
  }

  // Members are initialised in declaration order: srv_ must exist before SetUp reads its URL, and
  // tmp_ must come before dir_, which is taken from it.
  ScriptedServer srv_;
  Client client_;
  Context ctx_;
  kiv::testsupport::TempDir tmp_{"kiv-api-test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(EndpointsTest, JSONEndpointsSendTheirRequests) {
  // The verify case expects the token percent-encoded as UTF-8 with a space as %20 rather than +;
  // the create-repo cases expect an empty display name or slug to be left out of the body, not
  // sent empty.
  struct Case {
    std::string name;
    std::function<bool(Client&, Context&)> call;
    // body is the exact text expected on the wire, so member order and omitted members matter; an
    // empty string means no body is sent.
    std::string method, target, body;
  } cases[] = {
      {"magic link",
       [](Client& c, Context& x) { return c.RequestMagicLink(x, "a@b.c").has_value(); }, "POST",
       "/api/auth/magic-link", R"({"email":"a@b.c"})"},
      {"verify", [](Client& c, Context& x) { return c.VerifyToken(x, "a b&c=d/é+").has_value(); },
       "GET", "/api/auth/verify?token=a%20b%26c%3Dd%2F%C3%A9%2B", ""},
      {"me", [](Client& c, Context& x) { return c.GetMe(x).has_value(); }, "GET", "/api/auth/me",
       ""},
      {"register", [](Client& c, Context& x) { return c.Register(x, "ann").has_value(); }, "POST",
       "/api/auth/register", R"({"username":"ann"})"},
      {"list repos", [](Client& c, Context& x) { return c.ListRepos(x).has_value(); }, "GET",
       "/api/repos", ""},
      {"create repo, nothing given",
       [](Client& c, Context& x) { return c.CreateRepo(x, "", "").has_value(); }, "POST",
       "/api/repos", "{}"},
      {"create repo",
       [](Client& c, Context& x) { return c.CreateRepo(x, "My Photos", "photos").has_value(); },
       "POST", "/api/repos", R"({"displayName":"My Photos","slug":"photos"})"},
      {"create repo, slug only",
       [](Client& c, Context& x) { return c.CreateRepo(x, "", "p").has_value(); }, "POST",
       "/api/repos", R"({"slug":"p"})"},
      {"manifest", [](Client& c, Context& x) { return c.GetServerManifest(x).has_value(); }, "GET",
       "/api/sync/repo-1/server-manifest", ""},
      {"commit",
       [](Client& c, Context& x) {
         // Paths go into deletedPaths unchanged, spaces and slashes included.
         return c.CommitDeletions(x, {"a", "b/c d"}).has_value();
       },
       "POST", "/api/sync/repo-1/commit", R"({"deletedPaths":["a","b/c d"]})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The manifest endpoint needs a files member to succeed, so only it gets one; every other call
    // accepts an empty object.
    srv_.Script({Reply{200, tc.target.ends_with("/server-manifest") ? R"({"files":[]})" : "{}"}});
    ASSERT_TRUE(tc.call(client_, ctx_));
    testing::Seen got = srv_.Requests().back();
    EXPECT_EQ(got.Method, tc.method);
    EXPECT_EQ(got.Target, tc.target);
    EXPECT_EQ(got.Body, tc.body);
  }
}

TEST_F(EndpointsTest, UsersDecodeWithNullableFieldsAndAlwaysHaveLinks) {
  // The first user has a null username and null links, an unknown member and no bio; the later
  // users leave out most members.
  srv_.Script({Reply{200, R"({"token":"T","user":{"id":"u1","email":"a@b.c","username":null,
      "display_name":"Ann","links":null,"extra":[1,2],"created_at":"2024-01-02T03:04:05Z"}})"},
               Reply{200, R"({"user":{"username":"ann","links":["https://x.y"]}})"},
               Reply{200, R"({"user":{"email":"a@b.c"}})"}});
  auto verified = client_.VerifyToken(ctx_, "t");
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->Token, "T");
  const User& u = verified->User;
  EXPECT_EQ(u.ID, "u1");
  EXPECT_EQ(u.Email, "a@b.c");
  // A JSON null decodes as an absent optional, the same as a missing member.
  EXPECT_FALSE(u.Username);
  EXPECT_EQ(u.DisplayName, "Ann");
  EXPECT_FALSE(u.Bio);
  // Links is never absent: null or missing links decode as an empty list.
  EXPECT_EQ(u.Links, std::vector<std::string>{});
  EXPECT_EQ(u.CreatedAt, "2024-01-02T03:04:05Z");

  auto me = client_.GetMe(ctx_);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->User.Username, "ann");
  EXPECT_EQ(me->User.Links, std::vector<std::string>{"https://x.y"});
  auto registered = client_.Register(ctx_, "ann");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->User.Links, std::vector<std::string>{});
}

TEST_F(EndpointsTest, ListsAndRecordsDecode) {
  // The four replies are consumed in order by the four calls below.
  srv_.Script(
      {Reply{200, R"({"repos":[{"id":"r1","slug":"s","displayName":"N","visibility":"public"}]})"},
       Reply{200, R"({"repo":{"id":"r2","slug":"t"}})"}, Reply{200, R"({"ok":true,"deleted":2})"},
       Reply{200, R"({"ok":true,"token":""})"}});
  auto repos = client_.ListRepos(ctx_);
  ASSERT_TRUE(repos);
  ASSERT_EQ(repos->size(), 1u);
  // The repo's displayName member is decoded into Name.
  EXPECT_EQ((*repos)[0].Name, "N");
  EXPECT_EQ((*repos)[0].Visibility, "public");
  auto created = client_.CreateRepo(ctx_, "", "t");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ID, "r2");
  // CommitDeletions yields the server's deleted count; value_or(-1) makes a failed call fail the
  // comparison.
  EXPECT_EQ(client_.CommitDeletions(ctx_, {"a", "b"}).value_or(-1), 2);
  auto link = client_.RequestMagicLink(ctx_, "a@b.c");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->OK);
  // An empty token string is kept as empty and is not treated as an error.
  EXPECT_EQ(link->Token, "");
}

TEST_F(EndpointsTest, ServerManifestKeepsOrderAndEmptyForms) {
  // Null files reads as an empty list; the two-file case checks that entries keep the server's
  // order instead of being sorted, and that a size beyond 32-bit range survives.
  struct Case {
    std::string body;
    size_t files;
  } cases[] = {{R"({"files":[]})", 0},
               {R"({"files":null})", 0},
               {R"({"files":[{"path":"b.txt","sha256":"bb","size":5000000000,"fileId":"f2"},
                             {"path":"a/a.txt","sha256":"aa","size":0,"fileId":"f1"}]})",
                2}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    srv_.Script({Reply{200, tc.body}});
    auto files = client_.GetServerManifest(ctx_);
    ASSERT_TRUE(files) << files.error().Message();
    ASSERT_EQ(files->size(), tc.files);
    if (tc.files == 2) {
      EXPECT_EQ((*files)[0].Path, "b.txt");
      EXPECT_EQ((*files)[0].Size, 5000000000);
      EXPECT_EQ((*files)[0].FileID, "f2");
      EXPECT_EQ((*files)[1].SHA256, "aa");
    }
  }
}

TEST_F(EndpointsTest, UnexpectedSuccessBodiesFailToDecode) {
  // Each body is a 200 with the wrong shape: empty, not JSON, not an object, files not an array,
  // or a size that is a string or has a fraction.
  for (std::string body :
       {"", "<html>", "[]", R"({"files":{}})", R"({"files":[{"path":"a","size":"12"}]})",
        R"({"files":[{"path":"a","size":1.5}]})"}) {
    SCOPED_TRACE(body);
    srv_.Script({Reply{200, body}});
    size_t before = srv_.Requests().size();
    auto files = client_.GetServerManifest(ctx_);
    ASSERT_FALSE(files);
    EXPECT_FALSE(FindAPIError(files.error()));
    EXPECT_FALSE(IsNetwork(files.error()));
    // A decode failure is not retried: exactly one request goes out per call.
    EXPECT_EQ(srv_.Requests().size(), before + 1);
  }
}

// A 200 answer that is not a manifest (a proxy, a captive portal, a server fault) must not
// read as an empty repo, which would have a sync delete every synced file.
TEST_F(EndpointsTest, ManifestWithoutFilesMemberIsNotAnEmptyRepo) {
  // The member name is matched exactly and only at the top level, so Files or a nested files does
  // not count.
  for (std::string body : {"{}", "null", R"({"error":"maintenance"})", R"({"Files":[]})",
                           R"({"data":{"files":[]}})"}) {
    SCOPED_TRACE(body);
    srv_.Script({Reply{200, body}});
    auto files = client_.GetServerManifest(ctx_);
    ASSERT_FALSE(files);
    EXPECT_NE(files.error().Message().find("missing files"), std::string::npos)
        << files.error().Message();
    EXPECT_FALSE(FindAPIError(files.error()));
    EXPECT_FALSE(IsNetwork(files.error()));
  }
}

// Repo and file identifiers are percent-encoded so each stays one path segment: slash, ?, # and %
// are escaped, and . and .. become %2E forms so no dot segment can move up the path; _ . ~ pass
// through, and an empty repo leaves an empty segment.
TEST_F(EndpointsTest, IdentifiersAreOnePathSegment) {
  struct Case {
    std::string repo, file, target;
  } cases[] = {
      {"repo-1", "f_1.x~", "/api/sync/repo-1/pull/f_1.x~"},
      {"a b/c?d#e%", "ü/..", "/api/sync/a%20b%2Fc%3Fd%23e%25/pull/%C3%BC%2F.."},
      {"..", ".", "/api/sync/%2E%2E/pull/%2E"},
      {"", "x", "/api/sync//pull/x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    srv_.Script({Reply{200, "data"}});
    client_.WithRepo(tc.repo);
    ASSERT_TRUE(client_.PullFile(ctx_, tc.file, [](std::string_view) { return Status(); }));
    EXPECT_EQ(srv_.Requests().back().Target, tc.target);
  }
}

TEST_F(EndpointsTest, PullFileStreamsTheBodyIntoTheWriter) {
  // 3 MiB of varied bytes, zeros included, so any truncation, reordering or text handling shows in
  // the comparison.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  srv_.Script({Reply{200, big, "application/octet-stream"}});
  std::string got;
  size_t calls = 0, largest = 0;
  ASSERT_TRUE(client_.PullFile(ctx_, "f", [&](std::string_view chunk) {
    got.append(chunk);
    ++calls;
    largest = std::max(largest, chunk.size());
    return Status();
  }));
  EXPECT_EQ(got, big);
  // The body must arrive in several chunks, each under a quarter of the whole, so the writer
  // receives it piece by piece as it streams.
  EXPECT_GT(calls, 1u);
  EXPECT_LT(largest, big.size() / 4);
}

TEST_F(EndpointsTest, PullFileErrors) {
  bool written = false;
  auto note = [&](std::string_view) {
    written = true;
    return Status();
  };
  srv_.Script({Reply{404, R"({"error":"file not found"})"}});
  auto missing = client_.PullFile(ctx_, "f", note);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "API error (404): file not found");
  // The writer is never called for an error answer; the answer's body becomes the error message
  // instead.
  EXPECT_FALSE(written);

  // A writer failure stops the download and comes back as it was, without a retry.
  srv_.Script({Reply{200, std::string(1 << 20, 'x')}, Reply{200}});
  auto full = client_.PullFile(ctx_, "f", [](std::string_view) -> Status {
    return Fail(Error::FromErrno("write /x/a.txt", ENOSPC));
  });
  ASSERT_FALSE(full);
  // The writer's error comes back unchanged, with no prefix added.
  EXPECT_EQ(full.error().Message(), "write /x/a.txt: No space left on device");
  EXPECT_FALSE(IsNetwork(full.error()));
  EXPECT_EQ(srv_.Requests().size(), 2u);
}

// Fixed metadata for the push tests; only the path and size vary.
PushMetadata metadataFor(const std::string& path, int64_t size) {
  PushMetadata m;
  m.Path = path;
  m.SHA256 = "ab12";
  m.Size = size;
  m.LastModified = "2024-01-02T03:04:05.000Z";
  m.Visibility = "public";
  return m;
}

// The boundary named in a multipart content type.
std::string boundaryOf(const std::string& contentType) {
  size_t at = contentType.find("boundary=");
  // 9 is the length of "boundary="; the rest of the header is taken as the boundary, or an empty
  // string when none is named.
  return at == std::string::npos ? "" : contentType.substr(at + 9);
}

TEST_F(EndpointsTest, PushFileSendsMetadataThenFile) {
  // The content holds CRLF and a line starting with dashes, to check that it is neither altered
  // nor taken for a boundary.
  std::string path = writeFile("a.txt", "hello\r\n--not-a-boundary\r\n");
  // A 201 with a body that is not JSON still counts as success.
  srv_.Script({Reply{201, "ignored, not JSON"}});
  ASSERT_TRUE(client_.PushFile(ctx_, metadataFor("sub/a.txt", 5), path));
  testing::Seen got = srv_.Requests().back();
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.Target, "/api/sync/repo-1/push");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok");
  std::string b = boundaryOf(got.Header("Content-Type"));
  // The boundary is generated, so only its length is checked, at 16 characters or more.
  ASSERT_GE(b.size(), 16u);
  EXPECT_EQ(got.Header("Content-Type"), "multipart/form-data; boundary=" + b);
  ASSERT_EQ(got.Parts.size(), 2u);
  EXPECT_EQ(got.Parts[0].Name, "metadata");
  EXPECT_EQ(got.Parts[0].Filename, "");
  EXPECT_EQ(got.Parts[0].Content,
            R"({"path":"sub/a.txt","sha256":"ab12","size":5,)"
            R"("lastModified":"2024-01-02T03:04:05.000Z","visibility":"public"})");
  EXPECT_EQ(got.Parts[1].Name, "file");
  EXPECT_EQ(got.Parts[1].Filename, "a.txt");
  EXPECT_EQ(got.Parts[1].ContentType, "application/octet-stream");
  EXPECT_EQ(got.Parts[1].Content, "hello\r\n--not-a-boundary\r\n");
}

TEST_F(EndpointsTest, PushFileTakesTheStoredIDOnlyForTheFileSent) {
  std::string path = writeFile("a.txt", "hello");
  // A stored ID is taken only when the answer's file member is an object whose path and sha256
  // match what was pushed and whose fileId is a string; any other answer, empty or not JSON
  // included, is still a successful push with an empty ID.
  struct {
    std::string answer;
    std::string id;
  } cases[] = {
      {R"({"ok":true,"file":{"path":"sub/a.txt","sha256":"ab12","size":5,"fileId":"f-9"}})", "f-9"},
      {"", ""},
      {"not json", ""},
      {R"({"ok":true})", ""},
      {R"(["file"])", ""},
      {R"({"file":{"path":"sub/b.txt","sha256":"ab12","fileId":"f-9"}})", ""},
      {R"({"file":{"path":"sub/a.txt","sha256":"ffff","fileId":"f-9"}})", ""},
      {R"({"file":{"path":"sub/a.txt","sha256":"ab12","fileId":7}})", ""},
      {R"({"file":"sub/a.txt"})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    srv_.Script({Reply{200, tc.answer}});
    auto id = client_.PushFile(ctx_, metadataFor("sub/a.txt", 5), path);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(*id, tc.id);
  }
}

TEST_F(EndpointsTest, FileFormBytesAreExact) {
  std::string path = writeFile("say \"hi\".txt", "0123456789");
  // A fixed boundary makes the whole body predictable byte for byte.
  auto form = FileForm::Open(R"({"k":1})", path, "BOUND");
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ((*form)->ContentType(), "multipart/form-data; boundary=BOUND");
  std::string body;
  char buf[7];  // small reads cross every seam between the pieces
  // Each read starts at the length collected so far, and the loop stops when ReadAt returns 0 or
  // an error.
  for (Result<size_t> n; (n = (*form)->ReadAt(body.size(), buf, sizeof buf)) && *n > 0;) {
    body.append(buf, *n);
  }
  // The double quotes in the filename are escaped with backslashes inside the quoted filename
  // parameter.
  EXPECT_EQ(body,
            "--BOUND\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"k\":1}\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"say \\\"hi\\\".txt\"\r\nContent-Type: application/octet-stream\r\n\r\n"
            "0123456789\r\n--BOUND--\r\n");
  // Size must equal the number of bytes ReadAt actually produced.
  EXPECT_EQ((*form)->Size(), static_cast<int64_t>(body.size()));
}

TEST_F(EndpointsTest, PushMetadataLeavesOutOnlyAbsentOptionals) {
  // An absent optional is left out, but an empty caption and a sort order of zero are still sent;
  // whole-number sort orders print without a decimal point, as -3 does.
  struct Case {
    std::optional<std::string> caption;
    std::optional<double> sort;
    std::string tail;  // what follows "visibility"
  } cases[] = {{std::nullopt, std::nullopt, ""},
               {std::nullopt, 0.0, R"(,"sortOrder":0)"},
               {"", 2.5, R"(,"caption":"","sortOrder":2.5)"},
               {"Sunset <1>", std::nullopt, R"(,"caption":"Sunset <1>")"},
               {std::nullopt, -3.0, R"(,"sortOrder":-3)"}};
  std::string path = writeFile("p.jpg", "x");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tail);
    PushMetadata m = metadataFor("p.jpg", 1);
    m.Caption = tc.caption;
    m.SortOrder = tc.sort;
    srv_.Script({Reply{200}});
    ASSERT_TRUE(client_.PushFile(ctx_, m, path));
    auto parts = srv_.Requests().back().Parts;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].Content,
              R"({"path":"p.jpg","sha256":"ab12","size":1,)"
              R"("lastModified":"2024-01-02T03:04:05.000Z","visibility":"public")" +
                  tc.tail + "}");
  }
}

TEST_F(EndpointsTest, PushFileRetriesWithTheWholeBodyAgain) {
  // 200000 bytes take many reads, so the retry has to start the form again from offset 0 and send
  // every byte a second time.
  std::string data(200000, 'z');
  std::string path = writeFile("big.bin", data);
  srv_.Script({Reply{503}, Reply{200}});
  ASSERT_TRUE(client_.PushFile(ctx_, metadataFor("big.bin", 200000), path));
  auto seen = srv_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    ASSERT_EQ(req.Parts.size(), 2u);
    EXPECT_EQ(req.Parts[1].Content, data);
  }
}

TEST_F(EndpointsTest, PushFileFailures) {
  std::string path = writeFile("a.txt", "abc");
  // A 413 whose error is quota_exceeded is classified as a quota error.
  srv_.Script({Reply{413, R"({"error":"quota_exceeded"})"}});
  auto full = client_.PushFile(ctx_, metadataFor("a.txt", 3), path);
  ASSERT_FALSE(full);
  EXPECT_TRUE(IsQuotaExceeded(full.error()));
  EXPECT_EQ(full.error().Message(), "API error (413): quota_exceeded");

  // Problems on our side end the push before anything is sent.
  size_t sent = srv_.Requests().size();
  auto missing = client_.PushFile(ctx_, metadataFor("gone.txt", 3), (dir_ / "gone.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  // A NaN sort order cannot be written as JSON, so the push is refused before anything is sent.
  PushMetadata nan = metadataFor("a.txt", 3);
  nan.SortOrder = std::nan("");
  EXPECT_FALSE(client_.PushFile(ctx_, nan, path));
  // A directory given as the file to push is refused as well.
  EXPECT_FALSE(client_.PushFile(ctx_, metadataFor("d", 0), dir_.string()));
  // None of the three local failures reached the server.
  EXPECT_EQ(srv_.Requests().size(), sent);
}

TEST_F(EndpointsTest, FileFormRefusesAFileThatChangesSizeMidway) {
  // After Open the file is rewritten both shorter and longer than the five bytes it had at Open;
  // reading must then fail with a changed-size error.
  for (std::string now : {"he", "hello world"}) {
    SCOPED_TRACE(now);
    std::string path = writeFile("c.txt", "hello");
    auto form = FileForm::Open("{}", path, "B");
    ASSERT_TRUE(form);
    writeFile("c.txt", now);
    std::string out;
    char buf[4];
    Result<size_t> n;
    for (int64_t off = 0; (n = (*form)->ReadAt(off, buf, sizeof buf)) && *n > 0; off += *n) {
      out.append(buf, *n);
    }
    // The loop must end on an error, not on a zero-length read.
    ASSERT_FALSE(n) << out;
    EXPECT_NE(n.error().Message().find("changed size"), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv::api
