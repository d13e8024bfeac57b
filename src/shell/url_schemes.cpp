#include "shell/url_schemes.h"

#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include "shell/app_scheme_handler.h"
#include "shell/asset_scheme_handler.h"
#include "shell/origin.h"

namespace pixtrove::shell {

void register_url_schemes() {
  // Secure and CORS-enabled: our origin behaves like an https site (storage,
  // secure-context APIs, requests to the asset scheme), the content-security policy
  // applies to it, and it has no access to file: URLs.
  QWebEngineUrlScheme app(kAppScheme);
  app.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  app.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(app);

  QWebEngineUrlScheme asset(kAssetScheme);
  asset.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  asset.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(asset);
}

void install_url_scheme_handlers(QWebEngineProfile* profile) {
  profile->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(profile));
  profile->installUrlSchemeHandler(kAssetScheme, new AssetSchemeHandler(profile));
}

}  // namespace pixtrove::shell
