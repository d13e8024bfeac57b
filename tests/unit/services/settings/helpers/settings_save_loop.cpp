// Saves settings to the given path over and over until it is killed. Record n has
// locale "n<n>" and proxy password "pw<n>", so a reader can tell that what it finds
// is one whole record. After its first save it writes one byte to its standard
// output, so a test can wait until there is something to break. With --report-each
// it writes "<n>\n" after every save instead: from then on record n counts as saved.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "services/settings/settings_store.h"

int main(int argc, char** argv) {
  const bool report_each = argc == 3 && std::string(argv[2]) == "--report-each";
  if (argc != 2 && !report_each) {
    std::fprintf(stderr, "usage: %s SETTINGS_PATH [--report-each]\n", argv[0]);
    return 2;
  }
  auto settings = pixtrove::app_settings_default();
  for (unsigned long n = 0;; ++n) {
    settings.general.locale = "n" + std::to_string(n);
    settings.general.proxyPassword = "pw" + std::to_string(n);
    settings.capture.customSavePath.assign(n % 4096, 'x');
    std::lock_guard lock(pixtrove::settings_save_lock());
    if (auto saved = pixtrove::save_settings(argv[1], settings); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().message().c_str());
      return 1;
    }
    if (report_each) {
      const std::string answered = std::to_string(n) + "\n";
      if (::write(STDOUT_FILENO, answered.data(), answered.size()) < 0) return 1;
    } else if (n == 0 && ::write(STDOUT_FILENO, "s", 1) != 1) {
      return 1;
    }
  }
}
