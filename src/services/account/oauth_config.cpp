/*
 * Picks the web service's base address and derives the sign-in endpoints from it. A non-empty
 * environment value must pass a chain of checks on scheme, extra parts, path and host; if one
 * fails, a warning is logged and the build-time address is used instead. The accessors at the end
 * rebuild the configuration on each call, so no state is kept here.
 */
#include "services/account/oauth_config.h"

#include <QUrl>
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "build_info.h"
#include "core/logging.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::oauth_config";

bool is_loopback_host(const QString& host) {
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  const std::string text = host.toStdString();
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

}  // namespace

std::optional<std::string> loopback_base_url_override(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const QUrl url(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https")) return std::nullopt;
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return std::nullopt;
  if (!url.path().isEmpty() && url.path() != "/") return std::nullopt;
  if (!is_loopback_host(url.host())) return std::nullopt;
  return url.adjusted(QUrl::RemovePath).toString(QUrl::FullyEncoded).toStdString();
}

std::string service_base_url() {
  const char* value = std::getenv("PIXTROVE_SERVICE_BASE_URL");
  if (value != nullptr && *value != '\0') {
    if (auto accepted = loopback_base_url_override(value)) return *accepted;
    log::warn(kTarget, "PIXTROVE_SERVICE_BASE_URL ignored: only http(s) addresses on a loopback host are accepted");
  }
  return PIXTROVE_SERVICE_BASE_URL;
}

OAuthConfig oauth_config() {
  std::string base = service_base_url();
  return OAuthConfig{
      .environment = "prod",
      .api_base_url = base,
      .client_id = "desktop-pixtrove-app",
      .auth_url = base + "/api/oauth/authorize",
      .token_url = base + "/api/oauth/token",
      .redirect_uri = "pixtrove://auth/callback",
  };
}

}  // namespace pixtrove

namespace pixtrove {

std::string oauth_base_url() { return oauth_config().api_base_url; }
std::string oauth_redirect_uri() { return oauth_config().redirect_uri; }

}  // namespace pixtrove
