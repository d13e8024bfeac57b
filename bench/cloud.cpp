// The cloud roads against the stand-in web service, one operation per run so the
// calling script can measure its time and peak memory:
//   bench_cloud upload BASE FILE        signs in, uploads FILE by the library road
//   bench_cloud download BASE NAME DIR  signs in, downloads /media/NAME into DIR
//   bench_cloud token BASE              signs in, prints the access token
//   bench_cloud plan ROWS ENTRIES [RUNS] a sync plan over ROWS cloud rows and ENTRIES
//                                       history entries against the bare paged fetch
//                                       of the rows (own stand-in, in process)
// The service address must be a loopback one (PIXTROVE_SERVICE_BASE_URL is set here).
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/http_client.h"
#include "services/library/capture_history_store.h"
#include "services/cloud/capture_sync.h"
#include "services/cloud/cloud_download.h"
#include "services/cloud/cloud_upload.h"
#include "services/account/oauth_client.h"
#include "services/account/session_refresh.h"
#include "standin_service.h"
#include "state/app_state.h"

namespace fs = std::filesystem;
using namespace pixtrove;
using Clock = std::chrono::steady_clock;

namespace {

// A private data directory, removed at exit.
fs::path private_home() {
  std::string pattern = (fs::temp_directory_path() / "pixtrove-bench-cloud-XXXXXX").string();
  fs::path home = ::mkdtemp(pattern.data());
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  return home;
}

// The real sign-in road without the browser: the authorize redirect, then the callback.
bool sign_in(const std::string& base) {
  ::setenv("PIXTROVE_SERVICE_BASE_URL", base.c_str(), 1);
  const std::string verifier = random_pkce_text(64);
  const std::string state = random_pkce_text(32);
  app_state().oauth_pkce_session.set(PkceSession{verifier, state});
  HttpRequest request;
  request.url = authorize_url(base, pkce_challenge(verifier), state);
  request.follow_redirects = false;
  auto answer = shared_http_client().send(request);
  if (!answer) return false;
  auto location = answer->headers.find("location");
  return location != answer->headers.end() && handle_oauth_callback(location->second).ok();
}

void set_up_history(const fs::path& home, const fs::path& captures) {
  fs::create_directories(captures);
  AppSettings settings = app_settings_default();
  settings.capture.saveLocationMode = "custom";
  settings.capture.customSavePath = captures.string();
  settings.capture.useDateSubfolder = false;
  app_state().current_settings.set(settings);
  app_state().capture_history_path.set(home / "capture-history.json");
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int plan_bench(int rows, int entries, int runs) {
  runs = std::max(runs, 1);
  standin::Service service;
  if (!service.start()) return 1;
  const fs::path home = private_home();
  set_up_history(home, home / "captures");
  if (!sign_in(service.base_url())) return 1;
  nlohmann::json library = nlohmann::json::array();
  for (int i = 0; i < rows; ++i) {
    library.push_back({{"upload", {{"shortId", "c" + std::to_string(i)},
                                   {"mediaUrl", service.base_url() + "/media/c" + std::to_string(i) + ".png"}}},
                       {"originalName", "c" + std::to_string(i) + ".png"}});
  }
  service.set_library(library.dump(), false);
  CaptureHistoryStore store;
  for (int i = 0; i < entries; ++i) {
    const fs::path file = home / "captures" / ("local-" + std::to_string(i) + ".png");
    std::ofstream(file) << "x";
    CaptureEntry entry = new_capture_entry(file.string(), "region");
    if (i % 2) entry.cloudDownloadShortId = "c" + std::to_string(i);
    entry.cloudDownloadMediaUrlHash = std::string(64, 'a');
    store.entries.push_back(std::make_shared<const CaptureEntry>(std::move(entry)));
  }
  app_state().history_entries.set(store);
  const std::string token = *ensure_valid_access_token();

  // The bare fetch keeps every row, as a plan without any judging would.
  auto fetch_once = [&] {
    std::vector<nlohmann::json> rows;
    return visit_cloud_upload_rows(service.base_url(), token, [&](nlohmann::json& row) -> Status {
             rows.push_back(std::move(row));
             return {};
           }).ok();
  };
  auto plan_once = [] { return capture_sync_plan().ok(); };
  // One unmeasured round warms the connection pool, the allocator and the caches.
  if (!fetch_once() || !plan_once()) return 1;
  // Interleaved, and in turns first, so a burst of load on a shared machine falls
  // on both sides alike; each run's ratio compares neighbours in time.
  std::vector<double> fetch_ms, plan_ms, ratios;
  for (int run = 0; run < runs; ++run) {
    double fetched = 0, planned = 0;
    for (int side = 0; side < 2; ++side) {
      const bool plan_side = (side == 0) == (run % 2 == 1);
      const auto start = Clock::now();
      if (!(plan_side ? plan_once() : fetch_once())) return 1;
      (plan_side ? planned : fetched) = ms_since(start);
    }
    fetch_ms.push_back(fetched);
    plan_ms.push_back(planned);
    ratios.push_back(planned / fetched);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("sync plan: %d rows, %d entries, median of %d interleaved runs\n", rows, entries, runs);
  std::printf("  bare paged fetch  %8.1f ms\n  plan              %8.1f ms\n", median(fetch_ms), median(plan_ms));
  std::printf("  ratio %.2fx (median of the runs' ratios; of the medians %.2fx), target <= 1.3\n", median(ratios),
              median(plan_ms) / median(fetch_ms));
  fs::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "plan" && argc >= 4) return plan_bench(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 15);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_cloud upload BASE FILE | download BASE NAME DIR | token BASE | plan ROWS ENTRIES [RUNS]\n");
    return 2;
  }
  const fs::path home = private_home();
  set_up_history(home, mode == "download" && argc > 4 ? fs::path(argv[4]) : home / "captures");
  if (!sign_in(argv[2])) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  int rc = 0;
  if (mode == "token") {
    std::printf("%s\n", ensure_valid_access_token()->c_str());
  } else if (mode == "upload" && argc > 3) {
    auto uploaded = cloud_upload_file(argv[3]);
    if (!uploaded) std::fprintf(stderr, "%s\n", uploaded.error().message().c_str());
    rc = uploaded ? 0 : 1;
  } else if (mode == "download" && argc > 4) {
    auto saved = cloud_download_file({{"mediaUrl", std::string(argv[2]) + "/media/" + argv[3]}, {"originalName", argv[3]}});
    if (!saved) std::fprintf(stderr, "%s\n", saved.error().message().c_str());
    rc = saved ? 0 : 1;
  } else {
    rc = 2;
  }
  fs::remove_all(home);
  return rc;
}
