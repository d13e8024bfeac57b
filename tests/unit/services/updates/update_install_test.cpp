#include "services/updates/update_install.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "minisign_cli.h"
#include "package_archive.h"
#include "services/updates/package_unpack.h"
#include "update_test_support.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ArchiveEntry;
using testing::install_entries;

// An install of 2.1.3 in a folder of the test's own, offered 2.1.4 by the stand-in.
class UpdateInstallTest : public testing::UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    ASSERT_TRUE(keys.ok());
    // The key pair is new for each test, so its public half has to be put into the config at run
    // time before a package signed with it can pass.
    config.pubkey_base64 = keys.pub_base64();
    use_config();
    fs::create_directories(install() / "locales");
    root.write("pixtrove/pixtrove-package.json", testing::package_manifest("2.1.3"));
    root.write("pixtrove/pixtrove", "#!/bin/sh\n");
    root.write("pixtrove/CHANGELOG.md", "## 2.1.3\n");
    // The packages do not carry this file, so it is still there after an update only if the swap
    // brings it over from the old install.
    root.write("pixtrove/data-directory.txt", "/somewhere/data\n");
    fs::permissions(install() / "pixtrove", fs::perms::owner_all);
    // The launcher script writes to this path, which it learns from the environment variable set
    // next.
    marker = root.path() / "started";
    ::setenv("PIXTROVE_UPDATE_TEST_MARKER", marker.c_str(), 1);
    set_update_install_hooks({
        .close_capture_windows = [this] { calls.push_back("close_capture_windows"); },
        .shutdown_cleanup = [this] { calls.push_back("shutdown_cleanup"); },
        .close_windows_before_install = [this] { calls.push_back("close_windows_before_install"); },
        .release_single_instance = [this] { calls.push_back("release_single_instance"); },
        .resume_after_failed_install = [this] { calls.push_back("resume_after_failed_install"); },
        .exit_app = [this](int code) { calls.push_back("exit " + std::to_string(code)); },
    });
  }
  void TearDown() override {
    // The hooks hold a pointer to this fixture, so they are dropped before it is destroyed.
    set_update_install_hooks({});
    UpdateServiceTest::TearDown();
  }
  fs::path install() const { return root.path() / "pixtrove"; }
  // An unreadable manifest gives `?`, which equals no version and so fails the comparison with a
  // clear message.
  std::string installed_version() const {
    auto manifest = read_package_manifest(install());
    return manifest ? manifest->version : "?";
  }

  // The package's entries at the stand-in, signed with `trusted` by `signer`, and
  // a feed record offering `offered` with it.
  void offer(const std::vector<ArchiveEntry>& entries, const std::string& offered = "2.1.4",
             const std::string& trusted = "version:2.1.4", const testing::MinisignKeys* signer = nullptr,
             standin::ServedPackage serving = {}) {
    // Each package gets its own number, starting with package-1, so a test can find the file it
    // offered last.
    const fs::path file = root.path() / ("package-" + std::to_string(++packages) + ".tar.gz");
    // A failed ASSERT in here leaves offer only; the calling test goes on.
    ASSERT_TRUE(testing::write_tar_gz(file, entries));
    const std::string sig = (signer ? *signer : keys).sign(file, trusted);
    ASSERT_FALSE(sig.empty());
    serving.file = file.string();
    service.serve_package("p.tar.gz", serving);
    // The signature field holds the Base64 of the whole .minisig text, not just its signature
    // line, and the version may differ on purpose from the one signed or the one inside.
    service.set_feed_record(json{{"version", offered},
                                 {"notes", "n"},
                                 {"url", service.base_url() + "/packages/p.tar.gz"},
                                 {"signature", base64_encode(sig)}}
                                .dump());
  }
  // The script leaves a file at the marker path, which shows that the new program really ran and
  // was not merely put in place.
  std::string launcher() const { return "#!/bin/sh\necho started > \"$PIXTROVE_UPDATE_TEST_MARKER\"\n"; }
  // Looks for the working folders an update makes beside the install. Neither success nor failure
  // may leave one behind.
  bool only_this_install_beside() const {
    int count = 0;
    for (const auto& e : fs::directory_iterator(root.path())) count += e.path().filename().string().starts_with(".pixtrove-update-");
    return count == 0;
  }

  testing::TempDir root;
  testing::MinisignKeys keys;
  fs::path marker;
  std::vector<std::string> calls;
  int packages = 0;
};

class UpdateInstallServingTest : public UpdateInstallTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UpdateInstallServingTest, ASignedNewerPackageIsSwappedInAndStarted) {
  const std::string mode = GetParam();
  {
    // `file` stays empty here because offer fills it in.
    offer(install_entries("2.1.4", launcher()), "2.1.4", "version:2.1.4", nullptr, {.file = {}, .mode = mode, .chunk_bytes = 100});
    const json answer = updates_download_install_at(install() / "pixtrove");
    ASSERT_EQ(answer, (json{{"ok", true}})) << answer.dump();
    EXPECT_EQ(installed_version(), "2.1.4");
    EXPECT_EQ(testing::read_all(install() / "data-directory.txt"), "/somewhere/data\n");
    // The order matters. The single instance is released before the new program starts, or that
    // program would find this one still holding it. The windows close only once the start has
    // worked, as the test with a failing start shows, and the exit comes last.
    EXPECT_EQ(calls, (std::vector<std::string>{"close_capture_windows", "shutdown_cleanup", "release_single_instance",
                                               "close_windows_before_install", "exit 0"}));
    EXPECT_TRUE(only_this_install_beside());
    // The new program runs on its own, so its marker is waited for, up to 100 times 50 ms, or 5
    // seconds.
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(marker)) << "the new program did not start";
    const auto progress = payloads("updates-download-progress");
    ASSERT_FALSE(progress.empty());
    const json last = json::parse(progress.back());
    const auto size = fs::file_size(root.path() / "package-1.tar.gz");
    EXPECT_EQ(last["transferred"], size);
    // Without an announced length the total is unknown, so total and percent stay at 0 even though
    // all bytes were counted as transferred.
    EXPECT_EQ(last["total"], mode == "length" ? size : 0u);
    EXPECT_EQ(last["percent"], mode == "length" ? 100u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Servings, UpdateInstallServingTest, ::testing::Values("length", "chunked", "close"));

TEST_F(UpdateInstallTest, RefusedPackagesLeaveTheInstallAndTheProgramAsTheyWere) {
  testing::MinisignKeys stranger;
  ASSERT_TRUE(stranger.ok());
  auto with_link = install_entries("2.1.4", launcher());
  with_link.push_back({"pixtrove-2.1.4/link", "", AE_IFLNK, 0777, "/etc/passwd", false});
  // Folder name and manifest say 2.1.5 while the feed and the signature say 2.1.4, so the
  // difference shows only once the package is opened.
  auto other_inside = install_entries("2.1.5", launcher());
  struct Case {
    const char* what;
    // Runs inside the loop, after the right key has been put back, so a case may change the config
    // without spoiling the next one.
    std::function<void()> arrange;
    std::string detail_part;
  };
  // Each case departs from a good update in one respect. The signed version must equal the offered
  // 2.1.4 exactly: the newer 2.1.5 is refused just as the older 2.1.2 is.
  const Case cases[] = {
      {"another key", [&] { offer(install_entries("2.1.4"), "2.1.4", "version:2.1.4", &stranger); }, "another key"},
      {"signed as another version", [&] { offer(install_entries("2.1.4"), "2.1.4", "version:2.1.5"); }, "Signed version"},
      {"signed as an older version", [&] { offer(install_entries("2.1.4"), "2.1.4", "version:2.1.2"); }, "Signed version"},
      {"another version inside", [&] { offer(other_inside); }, "2.1.5"},
      {"a link inside", [&] { offer(with_link); }, "not a file"},
      {"cut short", [&] { offer(install_entries("2.1.4"), "2.1.4", "version:2.1.4", nullptr, {.file = {}, .cut_after = 100}); }, ""},
      {"cut short without length",
       [&] { offer(install_entries("2.1.4"), "2.1.4", "version:2.1.4", nullptr, {.file = {}, .mode = "close", .cut_after = 100}); },
       ""},
      {"missing package",
       [&] {
         // A good offer comes first, so that the record and the signature are in order. Then the
         // file behind the same URL is swapped for one that does not exist, and the download meets
         // a 404.
         offer(install_entries("2.1.4"));
         service.serve_package("p.tar.gz", {.file = "/nonexistent"});
       },
       "`Download request failed with status: 404 Not Found`"},
      {"no key built in",
       [&] {
         offer(install_entries("2.1.4"));
         config.pubkey_base64.clear();
         use_config();
       },
       "no public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config.pubkey_base64 = keys.pub_base64();
    use_config();
    c.arrange();
    const json answer = updates_download_install_at(install() / "pixtrove");
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["code"], "generic");
    EXPECT_NE(answer["detail"].get<std::string>().find(c.detail_part), std::string::npos) << answer.dump();
    EXPECT_EQ(installed_version(), "2.1.3");
    // No hook may have run: a refusal comes before windows are closed or anything is shut down, so
    // the running program can simply carry on.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(only_this_install_beside());
  }
  // A flipped byte of a package that was signed whole.
  config.pubkey_base64 = keys.pub_base64();
  use_config();
  offer(install_entries("2.1.4"));
  std::string bytes = testing::read_all(root.path() / ("package-" + std::to_string(packages) + ".tar.gz"));
  // Flipping one bit keeps the length, so the download completes and the signature check is left
  // to refuse.
  bytes[bytes.size() / 2] ^= 0x20;
  root.write("package-" + std::to_string(packages) + ".tar.gz", bytes);
  EXPECT_EQ(updates_download_install_at(install() / "pixtrove")["detail"], "Signature verification failed");
  EXPECT_EQ(installed_version(), "2.1.3");
}

TEST_F(UpdateInstallTest, ANewProgramThatCannotStartIsSwappedBackAndThisOneResumes) {
  // The interpreter named in the script's first line does not exist, so the start fails although
  // the package is signed and complete.
  offer(install_entries("2.1.4", "#!/nonexistent/interpreter\n"));
  const json answer = updates_download_install_at(install() / "pixtrove");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["code"], "generic");
  EXPECT_EQ(installed_version(), "2.1.3");
  // By the time the start fails, the capture windows are closed, the cleanup is done and the
  // single instance is released, so the resume hook has to follow. The remaining windows were not
  // closed and no exit was asked for.
  EXPECT_EQ(calls, (std::vector<std::string>{"close_capture_windows", "shutdown_cleanup", "release_single_instance",
                                             "resume_after_failed_install"}));
  EXPECT_TRUE(only_this_install_beside());
}

TEST_F(UpdateInstallTest, NoOfferAnswersNoUpdateOrAMismatchWithTheManifest) {
  EXPECT_EQ(updates_download_install_at(install() / "pixtrove"), (json{{"ok", false}, {"code", "no_update"}, {"detail", ""}}));
  // The updater gets a 204 while the manifest names a version. That answers a mismatch and not
  // no_update, even though 2.0.0 is older than what is installed.
  service.script("feed", standin::ScriptedAnswer::reply(204, ""));
  service.script("feed", standin::ScriptedAnswer::reply(200, R"({"version":"2.0.0"})"));
  EXPECT_EQ(updates_download_install_at(install() / "pixtrove")["code"], "update_check_mismatch");
  service.set_feed_record(R"({"version":"2.1.2","url":"https://example.test/p"})");  // a downgrade is no offer
  EXPECT_EQ(updates_download_install_at(install() / "pixtrove")["code"], "update_check_mismatch");
  EXPECT_TRUE(calls.empty());
}

TEST_F(UpdateInstallTest, ASecondInstallWhileOneRunsIsRefused) {
  // Sending 16 bytes at a time with pauses of 30 ms keeps the first install busy downloading while
  // the second call is made.
  offer(install_entries("2.1.4", launcher()), "2.1.4", "version:2.1.4", nullptr, {.file = {}, .chunk_bytes = 16, .pause_ms = 30});
  auto first = std::async(std::launch::async, [&] { return updates_download_install_at(install() / "pixtrove"); });
  // Waits, for at most 200 times 10 ms, until the first install has asked for the package. Without
  // this the second call could get in first and be the one that runs.
  for (int i = 0; i < 200 && service.requests("package").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(updates_download_install_at(install() / "pixtrove"),
            (json{{"ok", false}, {"code", "generic"}, {"detail", "update already in progress"}}));
  // get waits for the first install to end; the refused call must not have disturbed it.
  EXPECT_EQ(first.get()["ok"], true);
}

TEST(UpdateInstallRefusal, ThePackageKindAndPlaceDecide) {
  testing::TempDir dir;
  const auto exe = dir.path() / "pixtrove";
  // The result is the reason for refusing, and an empty optional means that installing is allowed.
  // A program whose own path is unknown is refused.
  EXPECT_EQ(install_refusal(std::nullopt), "install_location");
  EXPECT_EQ(install_refusal(exe), "install_location");  // no manifest: a build tree
  dir.write("pixtrove-package.json", testing::package_manifest("2.1.3", "system"));
  // The manifest is looked up beside the executable. The kind `system` has a reason of its own, so
  // it is told apart from an unsuitable place.
  EXPECT_EQ(install_refusal(exe), "msi_install");
  dir.write("pixtrove-package.json", testing::package_manifest("2.1.3"));
  EXPECT_EQ(install_refusal(exe), std::nullopt);
  // A manifest that cannot be parsed is treated like a missing one, even where a good one allowed
  // the install a moment before.
  dir.write("pixtrove-package.json", "{not json");
  EXPECT_EQ(install_refusal(exe), "install_location");
  EXPECT_EQ(install_refusal(fs::path("/usr/lib/pixtrove/pixtrove")), "install_location");
  EXPECT_EQ(install_refusal(fs::path("/opt/pixtrove/pixtrove")), "install_location");
}

}  // namespace
}  // namespace pixtrove
