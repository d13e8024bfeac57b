// The cloud roads against the stand-in web service on loopback: desktop API,
// upload, download and sync, signed in for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

#include "core/events.h"
#include "unit/scope_guards.h"
#include "unit/services/account/oauth_test_support.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "services/library/own_captures.h"
#include "services/cloud/capture_sync.h"
#include "services/cloud/cloud_api.h"
#include "services/cloud/cloud_download.h"
#include "services/cloud/cloud_upload.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SessionTest;

class Cloud : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    fs::create_directories(captures());
    AppSettings settings = app_settings_default();
    settings.capture.saveLocationMode = "custom";
    settings.capture.customSavePath = captures().string();
    settings.capture.useDateSubfolder = false;
    app_state().current_settings.set(settings);
    app_state().capture_history_path.set(home.path() / "capture-history.json");
    app_state().history_entries.set(CaptureHistoryStore{});
    set_own_captures_file(home.path() / "own-captures.json");
    listener = listen_app_event("desktop-upload-start", [this](const std::string&) { ++upload_starts; });
  }
  void TearDown() override {
    unlisten_app_event(listener);
    set_own_captures_file(std::nullopt);
    SessionTest::TearDown();
  }
  fs::path captures() const { return home.path() / "captures"; }

  // A capture the app saved in the capture folder, with its history entry: the
  // bytes start with the signature of the name's type, the size stays.
  std::string local_capture(const std::string& name, const std::string& bytes) {
    const fs::path file = captures() / name;
    std::ofstream(file, std::ios::binary) << with_signature(name, bytes);
    record_own_capture(file);
    EXPECT_TRUE(add_capture_entry(new_capture_entry(file.string(), "region")));
    return file.string();
  }
  static std::string with_signature(const std::string& name, std::string bytes) {
    const std::string ending = fs::path(name).extension().string();
    const std::string head = ending == ".JPG" || ending == ".jpg" ? std::string("\xFF\xD8\xFF")
                             : ending == ".mp4"                    ? std::string("\0\0\0\x18" "ftypisom", 12)
                                                                   : std::string("\x89PNG\r\n\x1a\n");
    if (bytes.size() < head.size()) return head;
    return bytes.replace(0, head.size(), head);
  }
  std::shared_ptr<const CaptureEntry> entry_of(const std::string& path) {
    for (const auto& e : app_state().history_entries.get().entries) {
      if (e->path == path) return e;
    }
    return nullptr;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t requests_of(const char* endpoint) { return service.requests(endpoint).size(); }
  void script(const char* endpoint, int status, const std::string& body = "{}", int times = 1) {
    service.script(endpoint, standin::ScriptedAnswer::reply(status, body, times));
  }

  int listener = 0;
  std::atomic<int> upload_starts{0};
};

TEST_F(Cloud, api_requests_carry_their_query_and_fail_signed_out_without_sending) {
  auto signed_out = desktop_api_uploads(json{{"limit", 5}});
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(is_missing_session_error(signed_out.error()));
  EXPECT_EQ(service.requests().size(), 0u);

  ASSERT_TRUE(sign_in());
  service.set_library(R"([{"shortId":"a"},{"shortId":"b"},{"shortId":"c"}])", true);
  auto page = desktop_api_uploads(json::parse(R"({"page":2,"limit":2})"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ((*page)["uploads"], json::parse(R"([{"shortId":"c"}])"));
  EXPECT_EQ((*page)["pagination"]["hasMore"], false);
  EXPECT_EQ(json::parse(service.requests("uploads").back().params_json), json::parse(R"({"limit":"2","page":"2"})"));
  auto analytics = desktop_api_analytics("last week");
  ASSERT_TRUE(analytics);
  EXPECT_EQ((*analytics)["period"], "last week");
  ASSERT_TRUE(desktop_api_profile());
}

TEST_F(Cloud, unauthorized_answers_refresh_once_and_an_invalid_session_is_lost) {
  ASSERT_TRUE(sign_in());
  service.clear_requests();
  script("profile", 401);
  auto second = desktop_api_profile();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(requests_of("token"), 1u);
  EXPECT_EQ(requests_of("profile"), 2u);

  service.clear_requests();
  script("profile", 401, "{}", 2);
  auto twice = desktop_api_profile();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "HTTP error: status 401");
  EXPECT_EQ(requests_of("profile"), 2u);

  script("profile", 403);
  EXPECT_EQ(desktop_api_profile().error().message(), "HTTP error: status 403");

  script("profile", 401);
  script("token", 400, R"({"error":"invalid_grant"})");
  auto lost = desktop_api_profile();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(is_missing_session_error(lost.error()));
  EXPECT_FALSE(app_state().session_access_token.get());
}

TEST_F(Cloud, hostile_api_answers_are_http_errors) {
  ASSERT_TRUE(sign_in());
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string huge = "\"" + std::string((8u << 20) + 16, 'x') + "\"";
  for (const std::string& body : {std::string("not json"), deep, huge}) {
    script("profile", 200, body);
    auto answer = desktop_api_profile();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().starts_with("HTTP error: ")) << answer.error().message();
  }
}

TEST_F(Cloud, upload_streams_the_file_part_and_records_the_link_in_the_newest_entry) {
  ASSERT_TRUE(sign_in());
  const std::string bytes(300'000, 'p');
  const std::string path = local_capture("Shot.JPG", bytes);
  // An older entry of the same path keeps its fields.
  app_state().history_entries.update([&](CaptureHistoryStore& s) {
    s.entries.push_back(std::make_shared<const CaptureEntry>(new_capture_entry(path, "region")));
  });

  auto uploaded = cloud_upload_file(path);
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_TRUE(uploaded->ok);
  EXPECT_TRUE(uploaded->libraryManualUpload);
  EXPECT_EQ(upload_starts, 1);
  const auto logged = service.requests("upload");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(json::parse(logged[0].upload_json),
            json({{"name", "file"}, {"filename", "Shot.JPG"}, {"contentType", "image/jpeg"}, {"bytes", 300'000},
                  {"parts", 1}}));
  const auto entries = app_state().history_entries.get().entries;
  EXPECT_EQ(entries.front()->cloudShortId, uploaded->shortId);
  EXPECT_EQ(entries.front()->cloudShareUrl, uploaded->url);
  EXPECT_TRUE(entries.front()->cloudUploadedAt);
  EXPECT_FALSE(entries.back()->cloudShortId);
  EXPECT_NE(read(home.path() / "capture-history.json").find(*uploaded->shortId), std::string::npos);
}

TEST_F(Cloud, upload_retry_failures_and_unreadable_files) {
  ASSERT_TRUE(sign_in());
  const std::string path = local_capture("a.png", "png bytes");
  script("upload", 401);
  ASSERT_TRUE(upload_capture_with_retry(path, false));
  EXPECT_EQ(upload_starts, 2);

  script("upload", 500, "oops");
  auto failed = cloud_upload_file(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP error: status 500");
  const UploadCompletePayload payload = upload_failure_payload(path, failed.error(), true);
  EXPECT_FALSE(payload.ok);
  EXPECT_EQ(payload.path, path);

  upload_starts = 0;
  fs::create_directories(captures() / "folder.png");
  for (const std::string& bad : {(captures() / "folder.png").string(), (captures() / "missing.png").string()}) {
    auto refused = cloud_upload_file(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().message().starts_with("IO error: ")) << refused.error().message();
  }
  ::mkfifo((captures() / "pipe.png").c_str(), 0600);
  EXPECT_FALSE(cloud_upload_file((captures() / "pipe.png").string()));
  EXPECT_EQ(upload_starts, 0);
}

TEST_F(Cloud, an_answer_without_texts_changes_no_entry) {
  ASSERT_TRUE(sign_in());
  const std::string path = local_capture("b.png", "x");
  script("upload", 200, R"({"url":"https://x.test/img/1","shortId":7})");
  auto uploaded = cloud_upload_file(path);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->url, "https://x.test/img/1");
  EXPECT_FALSE(uploaded->shortId);
  EXPECT_FALSE(entry_of(path)->cloudShareUrl);
}

TEST_F(Cloud, download_lands_under_a_free_name_with_its_entry) {
  ASSERT_TRUE(sign_in());
  service.set_media("m1", "cloud image bytes", "image/png");
  std::ofstream(captures() / "taken.png") << "mine";
  const std::string url = service.base_url() + "/media/m1";
  auto saved = cloud_download_file(json{{"mediaUrl", url}, {"originalName", "../../taken.png"}, {"shortId", "AbC"}});
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string path = (*saved)["path"];
  EXPECT_EQ(path, (captures() / "taken (2).png").string());
  EXPECT_EQ(read(path), "cloud image bytes");
  EXPECT_EQ(read(captures() / "taken.png"), "mine");
  const auto entry = app_state().history_entries.get().entries.front();
  EXPECT_EQ(entry->path, path);
  EXPECT_EQ(entry->sizeBytes, 17u);
  EXPECT_EQ(entry->cloudShortId, "AbC");
  EXPECT_EQ(entry->cloudDownloadShortId, "AbC");
  EXPECT_EQ(entry->cloudShareUrl, service.base_url() + "/img/AbC");
  EXPECT_EQ(entry->cloudDownloadMediaUrlHash, media_url_hash(url));
  EXPECT_EQ(entry->downloadedFromCloud, true);
  EXPECT_EQ(entry->captureKind, "region");
  EXPECT_EQ(service.requests("media").back().authorization.rfind("Bearer ", 0), 0u);

  auto unnamed = cloud_download_file(json{{"mediaUrl", url}});
  ASSERT_TRUE(unnamed);
  const auto plain = app_state().history_entries.get().entries.front();
  EXPECT_EQ(plain->fileName, "download");
  EXPECT_EQ(plain->filetype, "application/octet-stream");
  EXPECT_FALSE(plain->cloudShareUrl);
}

TEST_F(Cloud, the_bearer_never_reaches_another_origin) {
  ASSERT_TRUE(sign_in());
  service.set_media("m2", "bytes", "image/png");
  for (const std::string& url : {service.second_base_url() + "/media/m2", service.base_url() + "/redirect/second/m2"}) {
    ASSERT_TRUE(cloud_download_file(json{{"mediaUrl", url}, {"originalName", "x.png"}})) << url;
  }
  const auto second = service.requests("media-second");
  ASSERT_EQ(second.size(), 2u);
  for (const auto& r : second) EXPECT_EQ(r.authorization, "");
  EXPECT_NE(service.requests("redirect").back().authorization, "");
}

TEST_F(Cloud, failed_downloads_leave_no_file) {
  ASSERT_TRUE(sign_in());
  struct Case {
    json opts;
    const char* error_start;
  } cases[] = {
      {json{{"mediaUrl", 5}}, "mediaUrl is required"},
      {json::array(), "mediaUrl is required"},
      {json{{"mediaUrl", "   "}}, "HTTP error: "},
      {json{{"mediaUrl", "/media/m"}}, "HTTP error: "},
      {json{{"mediaUrl", "file:///etc/passwd"}}, "HTTP error: "},
      {json{{"mediaUrl", service.base_url() + "/media/none"}}, "HTTP error: status 404"},
  };
  for (const auto& c : cases) {
    auto answer = cloud_download_file(c.opts);
    ASSERT_FALSE(answer) << c.opts.dump();
    EXPECT_TRUE(answer.error().message().starts_with(c.error_start)) << answer.error().message();
  }
  EXPECT_TRUE(fs::is_empty(captures()));
  EXPECT_TRUE(app_state().history_entries.get().entries.empty());
}

TEST_F(Cloud, stalled_transfers_end_by_the_low_speed_bound_and_leave_nothing_half_done) {
  // The client reads the bound once, at its first request in the process.
  ::setenv("PIXTROVE_TEST_HTTP_STALL_SECONDS", "2", 1);
  ASSERT_TRUE(sign_in());
  service.script("media", standin::ScriptedAnswer::stalling(std::string(100'000, 'm'), 4096));
  auto downloaded = cloud_download_file(json{{"mediaUrl", service.base_url() + "/media/x"}, {"originalName", "x.png"}});
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error().message(), ::testing::HasSubstr("the last 2 seconds"));
  EXPECT_TRUE(fs::is_empty(captures()));
  EXPECT_TRUE(app_state().history_entries.get().entries.empty());

  const std::string path = local_capture("s.png", std::string(50'000, 's'));
  std::vector<json> completions;
  std::promise<void> completed;
  pixtrove::testing::ScopedListener completion("desktop-upload-complete", [&](const std::string& p) {
    completions.push_back(json::parse(p));
    completed.set_value();
  });
  service.script("upload", standin::ScriptedAnswer::stalling(R"({"url":"http://x.test/img/s","shortId":"s"})", 5));
  manual_upload_task(path);  // queued: its completion comes from the transfer's thread
  ASSERT_EQ(completed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  completion.stop();
  EXPECT_EQ(upload_starts, 1);
  // The completion ends the item's uploading mark.
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["ok"], false);
  EXPECT_EQ(completions[0]["path"], path);
  EXPECT_THAT(completions[0]["error"].get<std::string>(), ::testing::HasSubstr("the last 2 seconds"));
  EXPECT_FALSE(entry_of(path)->cloudShareUrl);
}

TEST_F(Cloud, a_trickle_below_a_kibibyte_a_second_ends_by_the_floor) {
  ::setenv("PIXTROVE_TEST_HTTP_STALL_SECONDS", "2", 1);
  ASSERT_TRUE(sign_in());
  // 64 bytes every 200 ms: far above one byte a second, far below the floor.
  const fs::path file = home.path() / "trickle.bin";
  std::ofstream(file, std::ios::binary) << std::string(1 << 20, 't');
  service.serve_package("trickle", {.file = file.string(), .mode = "chunked", .chunk_bytes = 64, .pause_ms = 200});
  auto downloaded = cloud_download_file(json{{"mediaUrl", service.base_url() + "/packages/trickle"}, {"originalName", "t.png"}});
  ASSERT_FALSE(downloaded);
  EXPECT_THAT(downloaded.error().message(), ::testing::HasSubstr("Less than 1024 bytes/sec"));
  EXPECT_TRUE(fs::is_empty(captures()));
}

// Only a 200 is an item, and none past the download bound: whatever the answer,
// nothing is written and no entry is made.
TEST_F(Cloud, downloads_of_another_status_or_past_the_bound_are_refused_whole) {
  ::setenv("PIXTROVE_TEST_DOWNLOAD_MAX_BYTES", "1048576", 1);
  ASSERT_TRUE(sign_in());
  service.set_generated_media("big", 2u << 20, "image/png");
  service.set_media("ok", "fits", "image/png");
  const fs::path file = home.path() / "endless.bin";
  std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'e');
  service.serve_package("unsized", {.file = file.string(), .mode = "chunked"});
  struct Case {
    int status;  // scripted for /media/ok; 0: its own answer
    std::string path;
    const char* error;
  } cases[] = {
      {204, "/media/ok", "HTTP error: status 204"},
      {304, "/media/ok", "HTTP error: status 304"},
      {206, "/media/ok", "HTTP error: status 206"},
      {203, "/media/ok", "HTTP error: status 203"},
      {0, "/media/big", "HTTP error: the item is larger than the download bound of 1048576 bytes"},
      {0, "/packages/unsized", "HTTP error: the item is larger than the download bound of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    if (c.status != 0) script("media", c.status, c.status == 204 || c.status == 304 ? "" : "partial bytes");
    auto answer = cloud_download_file(json{{"mediaUrl", service.base_url() + c.path}, {"originalName", "x.png"}});
    ASSERT_FALSE(answer) << c.path << " " << c.status;
    EXPECT_EQ(answer.error().message(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(captures()));
  EXPECT_TRUE(app_state().history_entries.get().entries.empty());
  ::unsetenv("PIXTROVE_TEST_DOWNLOAD_MAX_BYTES");
  ASSERT_TRUE(cloud_download_file(json{{"mediaUrl", service.base_url() + "/media/ok"}, {"originalName", "x.png"}}));
}

// An upload answer's address or short id of any other shape is dropped: the
// upload counts, but nothing of it reaches the history or the clipboard.
TEST_F(Cloud, upload_answers_keep_only_usable_links) {
  ASSERT_TRUE(sign_in());
  const std::string path = local_capture("u.png", "png");
  const std::string escape = "http://x.test/img/a\x1b]52;c;aGk=\x07";
  const std::string c1 = "http://x.test/\xc2\x9b" "2J";
  const std::string kept_id = "okId";
  struct Case {
    json answer;
    bool url_kept, id_kept;
  } cases[] = {
      {json{{"url", "javascript:alert(1)"}, {"shortId", kept_id}}, false, true},
      {json{{"url", escape}, {"shortId", kept_id}}, false, true},
      {json{{"url", c1}, {"shortId", kept_id}}, false, true},
      {json{{"url", "https://x.test/img/" + std::string(6 << 20, 'a')}, {"shortId", kept_id}}, false, true},
      {json{{"url", "https://x.test/img/" + std::string(2100, 'a')}, {"shortId", kept_id}}, false, true},
      {json{{"url", "https://x.test/img/okId"}, {"shortId", "a/b\x1b"}}, true, false},
      {json{{"url", "https://x.test/img/okId"}, {"shortId", kept_id}}, true, true},
  };
  for (const auto& c : cases) {
    app_state().history_entries.update([&](CaptureHistoryStore& s) {
      for (auto& e : s.entries) e = std::make_shared<const CaptureEntry>(new_capture_entry(e->path, "region"));
    });
    script("upload", 200, c.answer.dump());
    auto uploaded = cloud_upload_file(path);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(uploaded->url.has_value(), c.url_kept) << c.answer.dump().substr(0, 80);
    EXPECT_EQ(uploaded->shortId.has_value(), c.id_kept) << c.answer.dump().substr(0, 80);
    EXPECT_EQ(entry_of(path)->cloudShareUrl.has_value(), c.url_kept && c.id_kept) << c.answer.dump().substr(0, 80);
  }
  EXPECT_NE(read(home.path() / "capture-history.json").find("https://x.test/img/okId"), std::string::npos);
  EXPECT_EQ(read(home.path() / "capture-history.json").find("javascript"), std::string::npos);
}

// A full disk: the capture folder becomes a 64 KiB tmpfs. The mount lives in a
// mount namespace of this thread alone (the download runs on it), so nothing
// outside the test sees it; without the right to mount the test is skipped.
TEST_F(Cloud, a_download_onto_a_full_disk_fails_clearly_and_leaves_nothing) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs CAP_SYS_ADMIN: " << std::strerror(errno);
  }
  ASSERT_EQ(::mount("tmpfs", captures().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{captures().string()};
  ASSERT_TRUE(sign_in());
  service.set_generated_media("big", 1u << 20, "image/png");
  auto saved = cloud_download_file(json{{"mediaUrl", service.base_url() + "/media/big"}, {"originalName", "big.png"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "IO error: No space left on device");
  EXPECT_TRUE(fs::is_empty(captures()));
  EXPECT_TRUE(app_state().history_entries.get().entries.empty());
}

TEST_F(Cloud, sync_moves_both_ways_then_reports_fully_synced) {
  ASSERT_TRUE(sign_in());
  // 150 cloud rows in nested shapes, so the fetch takes two pages.
  json rows = json::array();
  for (int i = 0; i < 150; ++i) {
    const std::string id = fmt::format("c{}", i);
    rows.push_back(i % 2 ? json{{"upload", {{"shortId", id}, {"mediaUrl", service.base_url() + "/media/" + id},
                                            {"mimeType", "image/png"}}},
                                {"originalName", id + ".png"}}
                         : json{{"short_id", id}, {"src", service.base_url() + "/media/" + id},
                                {"mimeType", "video/mp4"}, {"displayName", id + ".mp4"}});
    service.set_media(id, "b" + id, "image/png");
  }
  rows.push_back({{"shortId", "nomedia"}});
  service.set_library(rows.dump(), false);
  const std::string local = local_capture("mine.png", "local");
  local_capture("clip.mp4", "video");

  auto plan = capture_sync_plan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->upload_paths, std::vector<std::string>{local});
  EXPECT_EQ(plan->download_rows.size(), 150u);
  EXPECT_EQ(plan->videos, 75u);
  EXPECT_EQ(plan->images, 75u);
  EXPECT_EQ(plan->cloud_total, 151u);
  EXPECT_EQ(requests_of("uploads"), 2u);

  std::vector<json> progress;
  pixtrove::testing::ScopedListener progress_events("captures-sync-progress",
                                                    [&](const std::string& p) { progress.push_back(json::parse(p)); });
  auto run = captures_sync_run(json{{"direction", "both"}});
  progress_events.stop();
  EXPECT_EQ(run.dump(), R"({"ok":true,"uploadedOk":1,"uploadedFail":0,"uploadedSkipped":0,)"
                        R"("downloadedOk":150,"downloadedFail":0,"downloadedSkipped":0})");
  ASSERT_EQ(progress.size(), 152u);
  EXPECT_EQ(progress[0]["phase"], "upload");
  EXPECT_EQ(progress[1]["phase"], "download");
  EXPECT_EQ(progress[1]["done"], 0);
  EXPECT_EQ(progress[150]["done"], 149);
  EXPECT_EQ(progress.back()["phase"], "complete");
  EXPECT_EQ(progress.back()["direction"], "both");
  EXPECT_TRUE(entry_of(local)->cloudShortId);

  auto status = captures_sync_status();
  EXPECT_EQ(status["fullySynced"], true) << status.dump();
  EXPECT_EQ(status["cloudLibraryTotal"], 152);
  service.clear_requests();
  auto again = captures_sync_run(json());
  EXPECT_EQ(again["uploadedOk"], 0);
  EXPECT_EQ(again["downloadedOk"], 0);
  EXPECT_EQ(requests_of("upload") + requests_of("media"), 0u);
}

TEST_F(Cloud, sync_failures_answer_their_text_and_free_the_busy_flag) {
  EXPECT_EQ(captures_sync_run(json())["error"], "no_client");
  ASSERT_TRUE(sign_in());
  script("uploads", 500, "down");
  auto failed = captures_sync_run(json());
  EXPECT_EQ(failed["error"], "HTTP error: status 500");
  // Answers that are not pages end the fetch with what came before.
  for (const char* body : {"[]", R"({"uploads":{"a":1}})", R"({"items":[]})"}) {
    script("uploads", 200, body);
    auto status = captures_sync_status();
    EXPECT_EQ(status["ok"], true) << body;
    EXPECT_EQ(status["cloudLibraryTotal"], 0) << body;
  }
  EXPECT_EQ(captures_sync_run(json{{"direction", "sideways"}})["ok"], true);
}

// A page of rows, each with a distinct id and a media address `pad` bytes long.
std::string rows_page(int count, std::size_t pad = 0) {
  json rows = json::array();
  for (int i = 0; i < count; ++i) {
    rows.push_back({{"shortId", fmt::format("h{}", i)},
                    {"mediaUrl", fmt::format("http://127.0.0.1:9/media/h{}{}.png", i, std::string(pad, 'p'))}});
  }
  return json{{"uploads", rows}}.dump();
}

// 150 000 rows of a few bytes each, within the 8 MiB an answer may have.
std::string huge_page() {
  std::string text = R"({"uploads":[)";
  for (int i = 0; i < 150'000; ++i) text += fmt::format(R"({}{{"shortId":"h{}"}})", i ? "," : "", i);
  return text + "]}";
}

TEST_F(Cloud, a_page_answer_keeps_at_most_the_rows_asked_for) {
  ASSERT_TRUE(sign_in());
  script("uploads", 200, huge_page());
  auto page = desktop_api_uploads(json{{"limit", 24}});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ((*page)["uploads"].size(), 24u);
  EXPECT_EQ((*page)["uploads"][23]["shortId"], "h23");

  // Without a usable limit an answer still keeps no more than a thousand.
  for (const json& opts : {json(), json{{"limit", -1}}, json{{"limit", 0}}, json{{"limit", 5000}}}) {
    script("uploads", 200, rows_page(1500));
    auto capped = desktop_api_uploads(opts);
    ASSERT_TRUE(capped);
    EXPECT_EQ((*capped)["uploads"].size(), 1000u) << opts.dump();
  }
  // Other members and nested arrays of a row stay as they came.
  script("uploads", 200, R"({"uploads":[{"tags":[1,2,3]},[4],5,{"x":{"uploads":[6,7]}}],"pagination":{"total":9},"extra":[8,9]})");
  auto shaped = desktop_api_uploads(json{{"limit", 3}});
  ASSERT_TRUE(shaped);
  EXPECT_EQ(*shaped, json::parse(R"({"uploads":[{"tags":[1,2,3]},[4],5],"pagination":{"total":9},"extra":[8,9]})"));
}

// The sync's fetch against a list that never ends, one page past its size and rows
// too large to hold: each stops with its error, and the page past its size counts
// only the rows asked for.
TEST_F(Cloud, sync_fetches_are_bounded_in_requests_rows_and_bytes) {
  ASSERT_TRUE(sign_in());
  script("uploads", 200, rows_page(100), 0);
  auto endless = captures_sync_status();
  EXPECT_EQ(endless["ok"], false);
  EXPECT_EQ(endless["error"], "the cloud library lists more than 100000 items, more than a sync can take");
  EXPECT_EQ(requests_of("uploads"), 1000u);

  service.clear_scripts();
  service.clear_requests();
  script("uploads", 200, huge_page());
  auto huge = captures_sync_status();
  EXPECT_EQ(huge["ok"], true) << huge.dump();
  EXPECT_EQ(huge["cloudLibraryTotal"], 100);
  EXPECT_EQ(requests_of("uploads"), 2u);

  // 100 rows of 70 KB a page: the plan that keeps them stops past 32 MiB.
  service.clear_requests();
  script("uploads", 200, rows_page(100, 70'000), 0);
  auto run = captures_sync_run(json{{"direction", "download"}});
  EXPECT_EQ(run["ok"], false);
  EXPECT_EQ(run["error"], "the cloud library's rows take more than 32 MiB, more than a sync can take");
  EXPECT_EQ(requests_of("uploads"), 5u);
  EXPECT_EQ(requests_of("media"), 0u);
}

// The history names files from anywhere (a backup's, an edited file's): only the
// app's own captures and captures in a save folder are sent, never through a link,
// and only with the content of an image or video.
TEST_F(Cloud, uploads_send_only_captures_of_the_app_or_a_save_folder) {
  ASSERT_TRUE(sign_in());
  const fs::path outside = home.path() / "elsewhere";
  fs::create_directories(outside / ".ssh");
  const std::string png = with_signature("x.png", std::string(64, 'p'));
  auto put = [](const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  };
  const fs::path family = put(outside / "family.png", png);
  const fs::path key = put(outside / ".ssh" / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----");
  fs::create_symlink(family, captures() / "linked.png");
  fs::create_symlink(outside, captures() / "2026-01-02");
  const fs::path text = put(captures() / "notes.png", "plain text, not an image");
  const fs::path user_shot = put(captures() / "user.png", png);
  const fs::path own_outside = put(outside / "own.png", png);
  record_own_capture(own_outside);
  const fs::path replaced = put(outside / "replaced.png", png);
  record_own_capture(replaced);
  fs::remove(replaced);
  put(replaced, png);  // another file now holds the recorded name
  fs::last_write_time(replaced, fs::last_write_time(replaced) - std::chrono::seconds(5));

  const struct {
    fs::path path;
    const char* refusal;  // nullptr: sent
  } cases[] = {
      {family, "neither a capture of this app nor a capture in a save folder"},
      {key, "neither a capture of this app nor a capture in a save folder"},
      {replaced, "neither a capture of this app nor a capture in a save folder"},
      {captures() / "linked.png", "the path is a link"},
      {captures() / "2026-01-02" / "family.png", "its folder leads out of the save folder"},
      {text, "not an image or video of a type the app saves"},
      {user_shot, nullptr},
      {own_outside, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    ASSERT_TRUE(add_capture_entry(new_capture_entry(c.path.string(), "region")));
    service.clear_requests();
    upload_starts = 0;
    auto answer = cloud_upload_file(c.path.string());
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error().message(), ::testing::HasSubstr(c.refusal));
      EXPECT_EQ(requests_of("upload"), 0u);
      EXPECT_EQ(upload_starts, 0);
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(requests_of("upload"), 1u);
    }
  }
}

TEST_F(Cloud, sync_sends_nothing_the_history_names_outside_the_captures) {
  ASSERT_TRUE(sign_in());
  service.set_library("[]", false);
  const fs::path secret = home.path() / "secret.png";
  std::ofstream(secret, std::ios::binary) << with_signature("secret.png", "my own picture");
  ASSERT_TRUE(add_capture_entry(new_capture_entry(secret.string(), "region")));
  service.clear_requests();
  auto run = captures_sync_run(json{{"direction", "both"}});
  EXPECT_EQ(run["uploadedOk"], 0) << run.dump();
  EXPECT_EQ(run["uploadedFail"], 1) << run.dump();
  EXPECT_EQ(requests_of("upload"), 0u);
}

}  // namespace
}  // namespace pixtrove
