/*
 * Translates the proxy mode text into the HTTP client's enum and copies address and login as they
 * are, even when the mode is None.
 */
#include "model/http_proxy_settings.h"

namespace pixtrove {

ProxySettings proxy_settings_from(const GeneralSettings& general) {
  ProxySettings proxy;
  if (general.proxyMode == "manual") proxy.mode = ProxyMode::Manual;
  else if (general.proxyMode == "auto") proxy.mode = ProxyMode::Auto;
  else proxy.mode = ProxyMode::None;
  proxy.host = general.proxyHost;
  proxy.port = general.proxyPort;
  proxy.username = general.proxyUsername;
  proxy.password = general.proxyPassword;
  return proxy;
}

}  // namespace pixtrove
