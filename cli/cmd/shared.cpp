/*
 * Helpers shared by the commands: resolving the folder argument, reading standard input a line at
 * a time, loading the token and ignore patterns, reading the folder's repo binding, and turning
 * failures into messages with exit statuses. Functions that return OrExit or an int have already
 * printed their error, so a caller only returns the status they give. Binding and index failures
 * name the recovery step, kiv init --force, in their message.
 */
#include "cmd/shared.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "api/errors.h"
#include "cmd/exitcodes.h"
#include "cmd/login_input.h"
#include "cmd/root.h"
#include "config/kivconfig.h"
#include "config/token.h"

namespace kiv::cmd {

Result<std::string> absPath(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error::FromErrno("getwd", ec.value()));
    p = cwd / p;
  }
  // lexically_normal resolves "." and ".." without touching the disk but can leave a trailing
  // separator; for example "/a/b/." becomes "/a/b/", which the loop below cuts to "/a/b", while a
  // lone "/" is kept.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

OrExit<std::string> resolveFolder(output::Printer& out, const std::vector<std::string>& args) {
  auto folder = absPath(args.empty() ? "." : args[0]);
  if (!folder) {
    out.Error("Invalid folder path: " + folder.error().Message());
    return std::unexpected(kExitFailure);
  }
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as the folder.
  if (stat(folder->c_str(), &st) != 0) {
    out.Error("Folder not found: " + *folder);
    return std::unexpected(kExitFailure);
  }
  if (!S_ISDIR(st.st_mode)) {
    out.Error("Not a directory: " + *folder);
    return std::unexpected(kExitFailure);
  }
  return *folder;
}

std::optional<std::string> readLine(const Context* ctx) {
  std::string line;
  for (;;) {
    if (ctx != nullptr) {
      if (ctx->Cancelled()) return std::nullopt;
      // Polling with a 100 ms timeout means a cancelled context is noticed within about 100 ms,
      // and read runs only once input is ready.
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) continue;  // look at the context again
    }
    char c;
    ssize_t n = read(0, &c, 1);
    // An interrupted read is retried; end of input or any other error ends the line with whatever
    // was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return TrimSpace(line);
}

std::string loadToken(const Env& env) {
  // Without a config directory there is nowhere to find a token, so the user counts as signed out.
  if (!env.ConfigDir) return "";
  auto token = config::LoadToken(*env.ConfigDir);
  return token ? *token : std::string();
}

sync::IgnoreMatcher loadIgnoreMatcher(const std::string& folder) {
  auto cfg = config::LoadKivConfig(folder + "/_kiv.yml");
  return sync::NewIgnoreMatcher(cfg ? cfg->Ignore : std::vector<std::string>{});
}

sync::WarnFunc printerWarn(output::Printer& out) {
  return [&out](const std::string& msg) { out.Warn(msg); };
}

Result<repo::Config> readBinding(const repo::Repo& r) {
  auto cfg = repo::LoadConfig(r);
  if (!cfg) return Fail(cfg.error());
  // A binding that parses but names no repo is treated as damaged, like an unreadable one.
  if (cfg->RepoID.empty()) return Fail("config names no repo");
  return cfg;
}

int bindingFailure(output::Printer& out, const Error& err) {
  out.Error("The folder's binding (.kiv/config) is damaged: " + err.Message() +
            ". Re-link it with 'kiv init --force --repo SLUG'.");
  return kExitFailure;
}

OrExit<repo::Config> loadBinding(output::Printer& out, const repo::Repo& r) {
  auto cfg = readBinding(r);
  if (!cfg) return std::unexpected(bindingFailure(out, cfg.error()));
  return *cfg;
}

int indexFailure(output::Printer& out, const repo::Repo& r, const Error& err) {
  auto cfg = repo::LoadConfig(r);
  // The hint uses the real slug when the config can still be read, otherwise the placeholder SLUG.
  std::string slug = cfg && !cfg->Slug.empty() ? cfg->Slug : "SLUG";
  out.Error("Failed to load index: " + err.Message() +
            ". The index is damaged; re-link the folder with 'kiv init --force --repo " + slug +
            "' (files identical on both sides are recorded again)");
  return kExitFailure;
}

api::Client repoClient(const repo::Config& binding, const std::string& serverURL,
                       const std::string& token) {
  api::Client c = api::NewClient(serverURL, token);
  c.WithRepo(binding.RepoID);
  return c;
}

int exitForRepoError(output::Printer& out, const Context& ctx, const Error& err,
                     std::string_view prefix) {
  // Cancellation is checked first, so an interrupted call exits as interrupted without a message,
  // even when its error also looks like a network error.
  if (ctx.Cancelled()) return kExitInterrupted;
  if (api::IsUnauthorized(err)) return exitAuthRequired(out);
  out.Error(std::string(prefix) + ": " + err.Message());
  return api::IsNetwork(err) ? kExitNetwork : kExitFailure;
}

}  // namespace kiv::cmd
