/*
 * Sign-in calls of the API client. Each builds a JSON body or a query, sends it through doJSON and
 * decodes the reply, and the replies that carry a user have its links normalized before they are
 * returned.
 */
#include <fmt/format.h>

#include <cctype>

#include "api/client.h"

namespace kiv::api {

namespace {

// A query value: everything but A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string escapeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Any other byte becomes uppercase hex: a space gives %20, "+" gives %2B, and each byte of a
      // multibyte character is escaped on its own.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

template <class T>
Result<T> withLinks(Result<T> r) {
  // A failed result passes through untouched.
  if (r) r->User.NormalizeLinks();
  return r;
}

}  // namespace

Result<MagicLinkResponse> Client::RequestMagicLink(const Context& ctx,
                                                   const std::string& email) const {
  OrderedJson body = ToJSON(MagicLinkRequest{.Email = email});
  return Decode<MagicLinkResponse>(doJSON(ctx, "POST", "/api/auth/magic-link", &body));
}

Result<VerifyResponse> Client::VerifyToken(const Context& ctx, const std::string& token) const {
  // Escaping keeps characters such as & and = in the token from ending or splitting the query
  // value.
  std::string path = "/api/auth/verify?token=" + escapeQueryValue(token);
  return withLinks(Decode<VerifyResponse>(doJSON(ctx, "GET", path, nullptr)));
}

Result<MeResponse> Client::GetMe(const Context& ctx) const {
  return withLinks(Decode<MeResponse>(doJSON(ctx, "GET", "/api/auth/me", nullptr)));
}

Result<RegisterResponse> Client::Register(const Context& ctx, const std::string& username) const {
  OrderedJson body = ToJSON(RegisterRequest{.Username = username});
  return withLinks(Decode<RegisterResponse>(doJSON(ctx, "POST", "/api/auth/register", &body)));
}

}  // namespace kiv::api
