// What the commands that work on a folder or talk to the server have in common.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "cmd/env.h"
#include "output/printer.h"
#include "repo/repo.h"
#include "sync/ignore.h"
#include "sync/manifest.h"

namespace kiv::cmd {

// A value, or the exit status of a failure that has already been reported.
template <class T>
using OrExit = std::expected<T, int>;

// The folder argument (default ".") made absolute; it must exist and be a directory.
OrExit<std::string> resolveFolder(output::Printer& out, const std::vector<std::string>& args);
// `path` made absolute and lexically clean, like the folder argument.
Result<std::string> absPath(const std::string& path);

// One line of standard input, trimmed; "" at end of input. Reads byte by byte so nothing
// beyond the line is consumed. With a context, gives up (nullopt) once it is cancelled.
std::optional<std::string> readLine(const Context* ctx = nullptr);

// The stored token; empty when missing, unreadable or blank (all mean signed out).
std::string loadToken(const Env& env);

// The ignore patterns of the folder's _kiv.yml; none when the file is missing or bad.
sync::IgnoreMatcher loadIgnoreMatcher(const std::string& folder);

// Forwards manifest warnings to the printer.
sync::WarnFunc printerWarn(output::Printer& out);

// The folder's binding: its repository configuration, which must name a repo. Fails when
// .kiv/config cannot be read or parsed, or names no repo.
Result<repo::Config> readBinding(const repo::Repo& r);
// Reports a damaged binding and the way back (re-link with init --force); returns status 1.
int bindingFailure(output::Printer& out, const Error& err);
// readBinding, reporting a failure: commands that talk to the folder's repo stop here, before
// any server call, rather than send requests for no repo.
OrExit<repo::Config> loadBinding(output::Printer& out, const repo::Repo& r);

// Reports "Failed to load index: ..." with the way back (init --force re-link, which records
// the files both sides hold); returns status 1.
int indexFailure(output::Printer& out, const repo::Repo& r, const Error& err);

// A client for a bound folder, bound to the binding's repo.
api::Client repoClient(const repo::Config& binding, const std::string& serverURL,
                       const std::string& token);

// The common exit for a failed server call: 4 when interrupted, 2 on a 401, else
// "<prefix>: <error>" and 3 for an unreachable server or 1.
int exitForRepoError(output::Printer& out, const Context& ctx, const Error& err,
                     std::string_view prefix);

}  // namespace kiv::cmd
