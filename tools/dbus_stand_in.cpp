// Stands in for desktop services on the session bus in end-to-end tests: takes the
// given bus names, answers every method call on every object path with an empty
// reply (Notify: a notification id; a property read of a StatusNotifierWatcher:
// a host is registered, so Qt shows its tray icon over D-Bus) and prints each call as one JSON line
// {"interface", "member", "args"} on standard output. Prints "ready" once the
// names are taken.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>

namespace {

QJsonValue to_json(const QVariant& value) {
  if (value.canConvert<QStringList>() && value.typeId() == QMetaType::QStringList) {
    return QJsonArray::fromStringList(value.toStringList());
  }
  return QJsonValue::fromVariant(value);
}

class Recorder : public QDBusVirtualObject {
 public:
  // Qt reads a watcher's properties through its introspection data.
  QString introspect(const QString& path) const override {
    if (path != "/StatusNotifierWatcher") return {};
    return "<interface name=\"org.kde.StatusNotifierWatcher\">"
           "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
           "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
           "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
           "</interface>";
  }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    QJsonArray args;
    for (const QVariant& arg : message.arguments()) args.append(to_json(arg));
    const QJsonObject line{{"interface", message.interface()}, {"member", message.member()}, {"args", args}};
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    QDBusMessage reply = message.createReply();
    if (message.member() == "Notify") reply << 1u;
    if (message.member() == "Introspect" && !introspect(message.path()).isEmpty()) {
      reply << "<node>" + introspect(message.path()) + "</node>";
    }
    if (message.member() == "Get" && message.arguments().value(0).toString() == "org.kde.StatusNotifierWatcher") {
      const QString property = message.arguments().value(1).toString();
      if (property == "IsStatusNotifierHostRegistered") reply << QVariant::fromValue(QDBusVariant(true));
      if (property == "ProtocolVersion") reply << QVariant::fromValue(QDBusVariant(0));
    }
    connection.send(reply);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Recorder recorder;
  if (!bus.registerVirtualObject("/", &recorder, QDBusConnection::SubPath)) return 1;
  for (const QString& name : app.arguments().mid(1)) {
    if (!bus.registerService(name)) {
      std::fprintf(stderr, "could not take %s\n", qPrintable(name));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
