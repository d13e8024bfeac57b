#pragma once
// Serves local files by asset URL (asset://localhost/<percent-encoded absolute path>)
// inside the asset scope.
#include <QWebEngineUrlSchemeHandler>

namespace pixtrove::shell {

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace pixtrove::shell
