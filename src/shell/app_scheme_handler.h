#pragma once
// Serves our own origin from the packed table; pages get their policy on the way.
#include <QWebEngineUrlSchemeHandler>

namespace pixtrove::shell {

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace pixtrove::shell
