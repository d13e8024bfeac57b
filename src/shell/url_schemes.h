#pragma once
// Our two URL schemes: app://localhost serves the packed front end, asset://localhost
// serves local files inside the asset scope.

class QWebEngineProfile;

namespace pixtrove::shell {

// Tells the web engine about both schemes. Call before the QApplication exists.
void register_url_schemes();

// Installs both handlers on the profile (done by shared_profile()).
void install_url_scheme_handlers(QWebEngineProfile* profile);

}  // namespace pixtrove::shell
