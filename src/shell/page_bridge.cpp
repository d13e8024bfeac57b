/*
 * Carries calls, dialogs and events between web pages and the back end. attach_page_bridge puts a
 * PageBridge on a page's web channel and injects the page scripts. A call then enters at invoke,
 * passes the grant gate and goes to a shell command or the installed hook; its answer returns
 * through the settled signal on the main thread. Events run the other way: the sink posts them to
 * the main thread, where the live bridges with a matching listener signal their pages. The set of
 * bridges and the dialog button source are process-wide.
 */
#include "shell/page_bridge.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <atomic>
#include <memory>
#include <set>

#include "config/permission_tables.h"
#include "core/events.h"
#include "core/runtime.h"
#include "shell/call_gate.h"
#include "shell/origin.h"
#include "shell/shell_commands.h"
#include "shell/web_window.h"
#include "shell/window_ops.h"

// Q_INIT_RESOURCE declares an external function, which must not land inside a namespace, so this
// wrapper stands at global scope.
static void init_shell_script_resources() { Q_INIT_RESOURCE(shell_scripts); }

namespace pixtrove::shell {
namespace {

using nlohmann::json;

// Counted in UTF-16 units: a text of exactly 4000 is shown whole, one of 4001 is cut to 4000 and
// gets an ellipsis.
constexpr qsizetype kMaxDialogChars = 4000;

// Set once at start-up, before any page can ask for a dialog.
std::function<DialogButtonTexts()>& dialog_button_source() {
  static std::function<DialogButtonTexts()> source;
  return source;
}

// box->button() returns null for a standard button the box does not have, so an alert gets only
// its Ok renamed and a destructive question only its Cancel.
void name_dialog_buttons(QMessageBox* box) {
  if (!dialog_button_source()) return;
  const DialogButtonTexts texts = dialog_button_source()();
  if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->setText(QString::fromStdString(texts.ok));
  if (QAbstractButton* cancel = box->button(QMessageBox::Cancel)) cancel->setText(QString::fromStdString(texts.cancel));
}

// Every live bridge; touched on the main thread only.
std::set<PageBridge*>& live_bridges() {
  static std::set<PageBridge*> bridges;
  return bridges;
}

// A resolver that hops to the main thread and answers the page at most once, and
// not at all when the page went away meanwhile.
InvokeResolver page_resolver(PageBridge* bridge, const QString& document, int call_id) {
  // Shared by all copies of the resolver, so of two callers, even on different threads, only the
  // first gets an answer through.
  auto done = std::make_shared<std::atomic_bool>(false);
  QPointer<PageBridge> target(bridge);
  return [done, target, document, call_id](bool ok, std::string json_text) {
    if (done->exchange(true)) return;
    // Queued even when the caller is already on the main thread, so a handler that resolves at
    // once still answers after invoke has returned. The bridge pointer is tested inside the posted
    // lambda, on the thread that also destroys bridges.
    QMetaObject::invokeMethod(
        qApp,
        [target, document, call_id, ok, text = QString::fromStdString(json_text)] {
          if (target) emit target->settled(document, call_id, ok, text);
        },
        Qt::QueuedConnection);
  };
}

// The settled signal carries JSON for failures too, so plain text is quoted and escaped into a
// JSON string.
std::string rejection(const std::string& text) { return json(text).dump(); }

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// Injected before the page's own scripts run and in the main world, the same one the web channel
// is set for; elsewhere the scripts would not see the channel. Subframes get none of them.
QWebEngineScript page_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

// The page is the QObject parent and deletes the bridge, so page_ stays valid for the bridge's
// working life. The destructor must not use it: by then the page is already partly destroyed.
PageBridge::PageBridge(QWebEnginePage* page, QString label)
    : QObject(page), page_(page), label_(std::move(label)) {
  live_bridges().insert(this);
}

PageBridge::~PageBridge() { live_bridges().erase(this); }

QWidget* PageBridge::window_widget() const {
  QWebEngineView* view = QWebEngineView::forPage(page_);
  return view ? view->window() : nullptr;
}

std::string PageBridge::current_origin() const {
  const QUrl url = page_->url();
  QString origin = url.scheme() + "://" + url.host();
  if (url.port() != -1) origin += ":" + QString::number(url.port());
  return origin.toStdString();
}

// Returns false when the document already uses this handler id; the event name stored first is
// then kept.
bool PageBridge::add_listener(const QString& document, int handler_id, std::string event) {
  if (document != listening_document_) {
    listeners_.clear();
    listening_document_ = document;
  }
  return listeners_.emplace(handler_id, std::move(event)).second;
}

// A late removal from a replaced document is ignored. Handler ids may repeat between documents, so
// id 1 of the old one could otherwise drop id 1 of the new.
void PageBridge::remove_listener(const QString& document, int handler_id) {
  if (document == listening_document_) listeners_.erase(handler_id);
}

QJsonArray PageBridge::listeners_of(const std::string& event) const {
  QJsonArray ids;
  for (const auto& [id, name] : listeners_) {
    if (name == event) ids.append(id);
  }
  return ids;
}

void PageBridge::invoke(const QString& document, int call_id, const QString& command, const QString& payload,
                        bool payload_is_bytes) {
  InvokeResolver resolve = page_resolver(this, document, call_id);
  const std::string key = command.toStdString();
  const std::string origin = current_origin();
  const std::string label = label_.toStdString();
  const bool own_page = origin == kAppOrigin;

  const std::string payload_text = payload_is_bytes ? std::string() : payload.toStdString();
  // The gate comes before anything with an effect, so a refused call runs neither the before-call
  // step nor a handler.
  auto granted = gate_page_call(config::command_grant_table(), key, config::Caller{label, own_page}, payload_text);
  if (!granted.ok()) {
    resolve(false, rejection(granted.error().message()));
    return;
  }

  if (key != "plugin:event|listen" && key != "plugin:event|unlisten") run_before_page_call();

  // Keys with this prefix end here even when unknown; they never fall through to the command hook.
  if (key.starts_with("plugin:")) {
    const ShellCommand* handler = find_shell_command(key);
    if (handler == nullptr) {
      resolve(false, rejection("Command " + key + " is not available in this build"));
      return;
    }
    // Bytes or text that does not parse become an empty object, so a handler never receives a
    // discarded JSON value.
    json args = payload_is_bytes ? json::object() : json::parse(payload_text, nullptr, false);
    if (args.is_discarded()) args = json::object();
    (*handler)(ShellCall{this, document, args, resolve, granted.value()});
    return;
  }

  InvokeRequest request{key, payload_text, payload_is_bytes, label, origin};
  CommandHook hook = command_hook();
  // A false return means the hook did not take the command. Had it answered all the same, the
  // resolver would drop this second answer. The request holds its own copy of key, so key is still
  // usable after the move.
  if (!hook || !hook(std::move(request), resolve)) resolve(false, rejection(command_not_found_text(key)));
}

void PageBridge::showDialog(const QString& document, int call_id, const QString& kind, const QString& message,
                            const QString& action) {
  InvokeResolver resolve = page_resolver(this, document, call_id);
  // Dialogs do not pass gate_page_call, so the origin is checked here.
  if (current_origin() != kAppOrigin) {
    resolve(false, rejection("Dialogs are only for the application's own pages"));
    return;
  }
  const bool is_confirm = kind == "confirm";
  // Laying out megabytes of text would hold the interface for minutes.
  const QString shown = message.size() > kMaxDialogChars ? message.left(kMaxDialogChars) + QChar(0x2026) : message;
  // An action of blanks trims to nothing and leaves a plain Ok/Cancel question; an alert ignores
  // its action.
  const QString named_action = is_confirm ? action.trimmed().left(200) : QString();
  const bool destructive = !named_action.isEmpty();
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  if (destructive) buttons = QMessageBox::Cancel;
  else if (is_confirm) buttons = QMessageBox::Ok | QMessageBox::Cancel;
  auto* box = new QMessageBox(destructive ? QMessageBox::Warning : is_confirm ? QMessageBox::Question : QMessageBox::Information,
                              QString::fromUtf8(kDialogBoxTitle), shown, buttons, window_widget());
  box->setAttribute(Qt::WA_DeleteOnClose);
  name_dialog_buttons(box);
  // A destructive box has no Ok button, so this is null until the named button below takes its
  // place.
  QAbstractButton* confirming = box->button(QMessageBox::Ok);
  if (destructive) {
    confirming = box->addButton(named_action, QMessageBox::DestructiveRole);
    // Both Enter and Escape land on Cancel, so the destructive action needs a deliberate choice.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setEscapeButton(QMessageBox::Cancel);
  }
  // The main window, hidden to the tray or minimised, comes forward with its question
  // (the capture windows only ever ask while they are shown).
  if (QWidget* owner = window_widget(); owner && label_ == QLatin1String("main")) restore_show_and_focus(owner);
  // Without an answer (the page or window went away) the call still ends.
  QObject::connect(box, &QObject::destroyed, [resolve] { resolve(true, "false"); });
  // Fires before the box is destroyed, so this answer wins and the "false" sent on destruction is
  // dropped. The result code is ignored because a custom button has no standard one; the clicked
  // button is compared instead.
  QObject::connect(box, &QMessageBox::finished, [box, resolve, is_confirm, confirming](int) {
    const bool accepted = box->clickedButton() == confirming;
    resolve(true, is_confirm ? (accepted ? "true" : "false") : "null");
  });
  // Returns at once, so the event loop keeps running while the question is open.
  box->open();
}

void attach_page_bridge(QWebEnginePage* page, const QString& label) {
  init_shell_script_resources();
  // Runs for each page as well as at start-up, so the registration has to tolerate repeats.
  register_builtin_shell_commands();
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("appShell"), new PageBridge(page, label));
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  // The JSON form brings its own quotes and escapes: the label main enters the script as a
  // complete string literal.
  const QString label_json = QString::fromStdString(json(label.toStdString()).dump());
  QString shell_source = read_resource(":/shell/js/app-shell.js");
  shell_source.replace("__APP_SHELL_WINDOW_LABEL__", label_json);
  QWebEngineScriptCollection& scripts = page->scripts();
  scripts.insert(page_script("qwebchannel", read_resource(":/qtwebchannel/qwebchannel.js")));
  scripts.insert(page_script("app-shell", shell_source));
  scripts.insert(page_script("page-links", read_resource(":/shell/js/page-links.js")));
}

void deliver_event_to_pages(const std::string& name, const std::string& payload_json) {
  const QString qname = QString::fromStdString(name);
  const QString payload = QString::fromStdString(payload_json);
  for (PageBridge* bridge : live_bridges()) {
    QJsonArray ids = bridge->listeners_of(name);
    // The slots run inside this loop over the live set, so none of them may destroy a bridge. The
    // document key goes along because the ids have meaning only within that document.
    if (!ids.isEmpty()) emit bridge->eventDelivered(bridge->listening_document(), qname, payload, ids);
  }
}

void set_dialog_button_texts(std::function<DialogButtonTexts()> source) {
  dialog_button_source() = std::move(source);
}

void install_page_bridge(CommandHook hook) {
  set_command_hook(std::move(hook));
  register_builtin_shell_commands();
  set_page_event_sink([](const std::string& name, const std::string& payload_json) {
    // Captured by value: the references end with the sink call, before the posted task runs.
    runtime::post_to_main([name, payload_json] { deliver_event_to_pages(name, payload_json); });
  });
  // Comes last, so the first page attached finds the hook, commands and event sink in place.
  set_page_attach_hook(attach_page_bridge);
}

}  // namespace pixtrove::shell
