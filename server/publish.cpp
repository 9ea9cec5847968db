// The published side of a repo: GET /r/SLUG/ lists its public files as a plain HTML page and
// GET /r/SLUG/PATH serves a public or unlisted file. Private files look like missing ones.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "server/app.h"
#include "server/http_util.h"

namespace kiv::server {
namespace {

// Takes the extension after the last dot of the last path segment, lowercases it and looks it up,
// so "docs/Photo.JPG" gives ".jpg" and "image/jpeg", while "v1.2/readme" has no dot in "readme"
// and gets "application/octet-stream", as does any extension not in the table.
std::string contentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".pdf", "application/pdf"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".zip", "application/zip"},
  };
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

// The published repo with that slug; answers 404 when there is none.
std::optional<Repo> publishedRepo(App& app, const std::string& slug, httplib::Response& res) {
  // A failed lookup answers 500, which differs from the 404 for a slug that is not there.
  auto repo = app.Data().RepoBySlug(slug);
  if (!repo) {
    SendInternalError(res, repo.error());
    return std::nullopt;
  }
  // A missing repo and a private one get the same 404 answer, so a private slug cannot be told
  // from an unused one.
  if (!*repo || (*repo)->Visibility == "private") SendError(res, 404, "not found");
  return *repo;
}

std::string renderIndex(const Repo& repo, std::vector<StoredFile> files) {
  // The sort is stable and all files without a position compare equal, so those files, and files
  // sharing one position, keep the order the listing gave them.
  std::stable_sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) {
    // Files with a sort position first, in that order; the rest by path.
    if (a.SortOrder.has_value() != b.SortOrder.has_value()) return a.SortOrder.has_value();
    return a.SortOrder.value_or(0) < b.SortOrder.value_or(0);
  });
  // The display name is escaped once and used in both the title and the heading.
  std::string title = HTMLEscape(repo.DisplayName);
  std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                     "</title></head>\n<body><h1>" + title + "</h1>\n<ul>\n";
  for (const StoredFile& f : files) {
    // Slug and path are URL-encoded for the link and the path HTML-escaped for its text, so a path
    // with quotes or angle brackets cannot break out of the attribute or the list.
    html += "<li><a href=\"/r/" + URLEncodePath(repo.Slug) + "/" + URLEncodePath(f.Path) + "\">" +
            HTMLEscape(f.Path) + "</a>";
    if (f.Caption && !f.Caption->empty()) html += " &mdash; " + HTMLEscape(*f.Caption);
    html += "</li>\n";
  }
  return html + "</ul>\n</body></html>\n";
}

void index(App& app, const httplib::Request& req, httplib::Response& res) {
  auto repo = publishedRepo(app, req.matches[1], res);
  if (!repo) return;
  auto files = app.Data().ListFiles(repo->ID);
  if (!files) return SendInternalError(res, files.error());
  // Only files whose effective visibility is public are listed; unlisted files can still be
  // fetched by path at serveFile but never appear here.
  std::erase_if(*files, [](const StoredFile& f) {
    return EffectiveVisibility(f.Path, f.Vis) != Visibility::kPublic;
  });
  // The index page needs no scripts, styles or images, so this policy blocks everything it could
  // load.
  res.set_header("Content-Security-Policy", "default-src 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(renderIndex(*repo, std::move(*files)), "text/html; charset=utf-8");
}

void serveFile(App& app, const httplib::Request& req, httplib::Response& res) {
  auto repo = publishedRepo(app, req.matches[1], res);
  if (!repo) return;
  std::string path = req.matches[2];
  // A private path is never looked up, so its existence does not show either.
  if (!ValidatePath(path) ||
      EffectiveVisibility(path, Visibility::kPublic) == Visibility::kPrivate) {
    return SendError(res, 404, "not found");
  }
  // The file's own setting is unknown before this lookup, so it is checked again below on the
  // stored path and visibility.
  auto opened = app.Data().OpenFileByPath(repo->ID, path);
  if (!opened) return SendInternalError(res, opened.error());
  if (!*opened) return SendError(res, 404, "not found");
  OpenedFile file = std::move(**opened);
  if (EffectiveVisibility(file.File.Path, file.File.Vis) == Visibility::kPrivate) {
    return SendError(res, 404, "not found");
  }
  // Uploaded HTML or SVG must not run scripts in the server's origin.
  res.set_header("Content-Security-Policy", "sandbox");
  res.set_header("X-Content-Type-Options", "nosniff");
  // The content type comes from the extension of the requested path.
  StreamFile(res, std::move(file), contentTypeFor(path));
}

}  // namespace

void RegisterPublishRoutes(httplib::Server& srv, App& app) {
  // A slug without the trailing slash is redirected permanently to the index URL, re-encoding the
  // captured slug.
  srv.Get(R"(/r/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/r/" + URLEncodePath(req.matches[1].str()) + "/", 301);
  });
  srv.Get(R"(/r/([^/]+)/)",
          [&app](const httplib::Request& req, httplib::Response& res) { index(app, req, res); });
  // The path capture (.+) takes everything after the slug, slashes included, so nested paths reach
  // serveFile whole.
  srv.Get(R"(/r/([^/]+)/(.+))", [&app](const httplib::Request& req, httplib::Response& res) {
    serveFile(app, req, res);
  });
}

}  // namespace kiv::server
