#pragma once
// The transport between one page and the back end: a web-channel object that takes
// the page's calls, checks each against the calling window's grants and the page's
// origin, routes it, and sends back answers and events.
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <string>

#include "shell/invoke.h"

class QWebEnginePage;
class QWidget;

namespace pixtrove::shell {

class PageBridge : public QObject {
  Q_OBJECT

 public:
  PageBridge(QWebEnginePage* page, QString label);
  ~PageBridge() override;

  const QString& label() const { return label_; }
  QWebEnginePage* page() const { return page_; }
  // The top-level window that shows this page (nullptr when none).
  QWidget* window_widget() const;
  // The origin of the page's current address, e.g. "app://localhost".
  std::string current_origin() const;

  // Event subscriptions of the page's current document: handler id -> event name.
  // A subscription from a newer document drops those of the one before.
  bool add_listener(const QString& document, int handler_id, std::string event);
  void remove_listener(const QString& document, int handler_id);
  QJsonArray listeners_of(const std::string& event) const;
  const QString& listening_document() const { return listening_document_; }

  // Calls carry the key of the document that made them, so an answer for a page
  // that has since been replaced in the view never reaches its successor.
 public slots:
  void invoke(const QString& document, int call_id, const QString& command, const QString& payload,
              bool payload_is_bytes);
  // `action`, for a confirm: the name of its confirming button, which makes it a
  // destructive question with Cancel as the default.
  void showDialog(const QString& document, int call_id, const QString& kind, const QString& message,
                  const QString& action);

 signals:
  void settled(const QString& document, int call_id, bool ok, const QString& json_text);
  void eventDelivered(const QString& document, const QString& name, const QString& payload_json,
                      const QJsonArray& handler_ids);

 private:
  QWebEnginePage* page_;
  QString label_;
  QString listening_document_;
  std::map<int, std::string> listeners_;
};

// Gives the page its web channel, the global script API and the page scripts. Call
// before the page loads (the web windows' attach hook).
void attach_page_bridge(QWebEnginePage* page, const QString& label);

// Delivers a back-end event to every listening page of every window (main thread).
void deliver_event_to_pages(const std::string& name, const std::string& payload_json);

// The title of the pages' alert and confirm dialogs: the product's name as people
// read it (the main window keeps its configured title).
inline constexpr const char* kDialogBoxTitle = "Pixtrove";

// The buttons of the pages' alert and confirm dialogs, in the interface language.
struct DialogButtonTexts {
  std::string ok;
  std::string cancel;
};
// Asked at each dialog, so a change of language needs no restart. Until one is
// installed the buttons keep Qt's own texts.
void set_dialog_button_texts(std::function<DialogButtonTexts()> source);

// Installs the command hook, the shell commands and the page event sink, and
// attaches the bridge to every page the web windows create. Call once at start-up.
void install_page_bridge(CommandHook hook);

}  // namespace pixtrove::shell
