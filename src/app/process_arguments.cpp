/*
 * Copies Qt's argument list into UTF-8 strings; before the application object exists, the result
 * is empty.
 */
#include "app/process_arguments.h"

#include <QCoreApplication>

namespace pixtrove {

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  if (!QCoreApplication::instance()) return out;
  for (const QString& a : QCoreApplication::arguments()) out.push_back(a.toStdString());
  return out;
}

}  // namespace pixtrove
