// The update's download, verification and unpacking of one package against the
// tools that do each step alone. Modes:
//   bench_update_install install PACKAGE SIGFILE PUBFILE VERSION WORKDIR
//     serves PACKAGE from the stand-in on loopback and runs the whole install road
//     into an install of 0.0.1 in WORKDIR (the swap and restart included; the new
//     program is /bin/true-like), printing "ms <n> rss_growth_kib <n>";
//   bench_update_install verify PACKAGE SIGFILE PUBFILE
//     verifies alone (hashing the file for the prehashed form), printing "ms <n>".
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base64.h"
#include "services/updates/minisign.h"
#include "services/updates/update_install.h"
#include "services/updates/update_service.h"
#include "standin_service.h"
#include "state/app_state.h"

namespace fs = std::filesystem;
using namespace pixtrove;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int verify(const fs::path& package, const fs::path& sigfile, const fs::path& pubfile) {
  const auto start = std::chrono::steady_clock::now();
  auto key = parse_minisign_public_key(read_file(pubfile));
  auto sig = parse_minisign_signature(read_file(sigfile));
  if (!key || !sig) return 1;
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  const Status ok = verify_minisign(*key, *sig, fd);
  ::close(fd);
  std::printf("ms %.1f\n", ms_since(start));
  return ok ? 0 : 1;
}

int install(const fs::path& package, const fs::path& sigfile, const fs::path& pubfile, const std::string& version,
            const fs::path& work) {
  register_app_state(std::make_unique<AppState>());
  standin::Service service;
  if (!service.start()) return 1;
  service.serve_package("p.tar.gz", {.file = package.string(), .chunk_bytes = 1 << 20});
  service.set_feed_record(nlohmann::json{{"version", version},
                                         {"url", service.base_url() + "/packages/p.tar.gz"},
                                         {"signature", base64_encode(read_file(sigfile))}}
                              .dump());
  set_updater_config({.feed_url = service.base_url() + "/api/updates",
                      .default_product_id = "bench",
                      .pubkey_base64 = base64_encode(read_file(pubfile)),
                      .running_version = "0.0.1"});
  const fs::path folder = work / "pixtrove";
  fs::create_directories(folder / "locales");
  std::ofstream(folder / "pixtrove-package.json") << R"({"kind":"tarball","version":"0.0.1","platform":"linux-x86_64"})";
  std::ofstream(folder / "pixtrove") << "#!/bin/sh\n";
  const long rss_before = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  const nlohmann::json answer = updates_download_install_at(folder / "pixtrove");
  const double ms = ms_since(start);
  std::printf("ms %.1f rss_growth_kib %ld\n", ms, max_rss_kib() - rss_before);
  if (!answer.value("ok", false)) std::cerr << answer.dump() << "\n";
  service.stop();
  return answer.value("ok", false) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "verify" && argc == 5) return verify(argv[2], argv[3], argv[4]);
  if (mode == "install" && argc == 7) return install(argv[2], argv[3], argv[4], argv[5], argv[6]);
  std::fprintf(stderr, "usage: see the top of bench/update_install.cpp\n");
  return 2;
}
