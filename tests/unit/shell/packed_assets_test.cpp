// The table the build packs, checked against the front-end folders it was made from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "build_info.h"
#include "config/asset_table.h"
#include "config/csp_hashes.h"

namespace fs = std::filesystem;
using namespace pixtrove::config;

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The style sheet's source: the build step that makes app.css reads it, pages never do.
constexpr const char* kStyleSource = "/src/input.css";

// Every file the packer should have taken, by key.
std::map<std::string, fs::path> frontend_files() {
  const fs::path root = fs::path(PIXTROVE_SOURCE_DIR) / "frontend";
  std::map<std::string, fs::path> out;
  for (const char* folder : {"src", "assets"}) {
    // Iterating over a folder that does not exist would throw, so it is skipped.
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const std::string name = e.path().filename().string();
      // Dot files and editor leftovers do not count. This must agree with what the packer skips,
      // or the size comparison in the round-trip test fails. Only the file's own name is looked
      // at, not the folders above it.
      if (!e.is_regular_file() || name[0] == '.' || name.back() == '~' || e.path().extension() == ".swp") continue;
      const std::string key = "/" + fs::relative(e.path(), root).generic_string();
      if (key != kStyleSource) out[key] = e.path();
    }
  }
  return out;
}

}  // namespace

TEST(PackedAssets, every_front_end_file_round_trips_byte_for_byte) {
  const AssetTable& table = packed_asset_table();
  const auto files = frontend_files();
  // Without files the loop below would pass without checking anything.
  ASSERT_FALSE(files.empty());
  // Equal counts, together with every file being found below, mean the table holds no extra entry.
  EXPECT_EQ(table.list().size(), files.size());
  for (const auto& [key, path] : files) {
    const auto body = table.get(key);
    ASSERT_TRUE(body.has_value()) << key;
    EXPECT_EQ(*body, read_file(path)) << key;
  }
  for (const PackedFile& f : table.list()) {
    EXPECT_TRUE(f.key.starts_with("/src/") || f.key.starts_with("/assets/")) << f.key;
  }
}

TEST(PackedAssets, the_style_source_stays_out_and_the_test_page_is_in_only_with_tests) {
  const AssetTable& table = packed_asset_table();
  // frontend_files leaves this key out as well, so the round-trip test alone would not name it if
  // it were packed.
  EXPECT_FALSE(table.get(kStyleSource).has_value());
  // These unit tests exist, so this build packs the pages that tests load.
  EXPECT_TRUE(table.get("/src/policy-check.html").has_value());
}

// Runs the built packer as its own process on a small made-up front end and judges it by exit
// status and error text.
TEST(PackedAssets, the_packer_refuses_a_page_that_loads_a_script_it_does_not_pack) {
  // The process id keeps runs at the same time apart; the removal clears what an earlier run with
  // the same id left.
  const fs::path root = fs::temp_directory_path() / ("packer-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "there.js") << "1;";
  std::ofstream(root / "src" / "page.html")
      << "<script src=\"there.js\"></script><script src=\"https://x.invalid/a.js\"></script>";
  const std::string packer = std::string(PIXTROVE_BUILD_DIR) + "/config/asset_packer";
  const std::string out = (root / "out.cpp").string();
  // Arguments are the root, the output file and the folder to pack. Each run empties err.txt
  // first, so it holds only the latest errors.
  const std::string run = packer + " " + root.string() + " " + out + " src 2>" + (root / "err.txt").string();
  EXPECT_EQ(std::system(run.c_str()), 0) << "a packed script and an outside address are fine";

  // Replaces the page. The temporary stream closes at the end of the statement, so the packer sees
  // the whole file. The tag is upper case and never closed, and "../src/gone.js" seen from
  // /src/page.html is /src/gone.js.
  std::ofstream(root / "src" / "page.html") << "<script src=\"there.js\"></script>\n<SCRIPT defer src=\"../src/gone.js\">";
  EXPECT_NE(std::system(run.c_str()), 0);
  EXPECT_NE(read_file(root / "err.txt").find("/src/page.html loads /src/gone.js, which is not packed"), std::string::npos)
      << read_file(root / "err.txt");
  // The shell accepts further arguments after a redirection, so the option can simply be appended.
  EXPECT_EQ(std::system((run + " --leave-out /src/page.html").c_str()), 0) << "a page left out is not checked";
  fs::remove_all(root);
}

TEST(PackedAssets, identical_files_share_one_stream) {
  std::map<std::string, const unsigned char*> stream_of_content;
  for (const PackedFile& f : packed_asset_table().list()) {
    const std::string content = *packed_asset_table().get(f.key);
    // emplace keeps the first stream seen for a content. When the content turns up again, fresh is
    // false and the pointers, not just the bytes, must be equal.
    auto [it, fresh] = stream_of_content.emplace(content, f.data);
    if (!fresh) {
      EXPECT_EQ(it->second, f.data) << f.key;
    }
  }
}

TEST(PackedAssets, script_hashes_are_one_per_script_file_in_key_order) {
  std::vector<std::string> expected;
  // The map iterates in key order, which gives the order the table's hashes must have.
  for (const auto& [key, path] : frontend_files()) {
    if (path.extension() == ".js") expected.push_back(script_file_source(read_file(path)));
  }
  const AssetTable& table = packed_asset_table();
  // Stops here on a mismatch, since the loop indexes both lists by the same count.
  ASSERT_EQ(table.script_hashes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(table.script_hashes[i], expected[i]);
}

TEST(PackedAssets, a_page_gets_every_script_hash_then_its_inline_ones) {
  const AssetTable& table = packed_asset_table();
  for (const auto& [key, path] : frontend_files()) {
    if (path.extension() != ".html") continue;
    // Every page starts with the hashes of all script files, whether it loads them or not; its
    // inline bodies follow in page order.
    std::vector<std::string> expected(table.script_hashes.begin(), table.script_hashes.end());
    for (const auto& body : inline_script_bodies(read_file(path))) expected.push_back(csp_sha256_source(body));
    const auto got = table.hashes_of_page(key);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << key;
  }
  // An unknown page still gets the script file hashes, and no inline ones.
  EXPECT_EQ(table.hashes_of_page("/src/no-such-page.html").size(), table.script_hashes.size());
}

TEST(PackedAssets, lookup_is_exact_and_falls_back_only_as_documented) {
  const AssetTable& table = packed_asset_table();
  ASSERT_TRUE(table.get("/src/index.html").has_value());
  // get itself never falls back: case, a trailing slash and the leading slash all count.
  EXPECT_FALSE(table.get("/src/INDEX.html").has_value());
  EXPECT_FALSE(table.get("/src/index.html/").has_value());
  EXPECT_FALSE(table.get("src/index.html").has_value());
  EXPECT_FALSE(table.get("").has_value());

  struct Case {
    const char* path;
    const char* key;  // nullptr: nothing served
  };
  // Unlike get, this lookup also finds a page without its ".html" and the index page of "/src". A
  // missing script stays missing, and "/" has no index.
  const Case cases[] = {
      {"/src/index.html", "/src/index.html"},
      {"/src/index", "/src/index.html"},
      {"/src", "/src/index.html"},
      {"/src/missing.js", nullptr},
      {"/", nullptr},
      {"/SRC/index.html", nullptr},
  };
  for (const Case& c : cases) {
    const auto served = resolve_packed_asset(table, c.path);
    if (!c.key) {
      EXPECT_FALSE(served.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, "text/html");
  }
}

TEST(PackedAssets, content_type_follows_the_extension) {
  // Extensions are compared with case, so ".PNG" is served as plain bytes, just like the unknown
  // ".bin".
  const std::pair<const char*, const char*> cases[] = {
      {"/src/a.html", "text/html"},       {"/src/a.js", "text/javascript"},
      {"/src/a.css", "text/css"},         {"/assets/a.svg", "image/svg+xml"},
      {"/assets/a.png", "image/png"},     {"/assets/sounds/a.wav", "audio/x-wav"},
      {"/assets/a.ico", "image/vnd.microsoft.icon"}, {"/assets/a.bin", "application/octet-stream"},
      {"/assets/a.PNG", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for_key(key), type) << key;
}

TEST(PackedAssets, a_damaged_stream_decodes_to_nothing) {
  const PackedFile& f = packed_asset_table().list().front();
  // Leaves some bytes after the last one is cut off, so the check below sees a truncated stream
  // and not an empty one.
  ASSERT_GT(f.size, 2u);
  EXPECT_FALSE(brotli_decompress(f.data, f.size - 1).has_value());
  std::vector<unsigned char> garbage(f.data, f.data + f.size);
  garbage.push_back(0x42);  // trailing bytes after a complete stream
  EXPECT_FALSE(brotli_decompress(garbage.data(), garbage.size()).has_value());
  // The intact stream decodes, so the two failures above come from the damage alone.
  EXPECT_TRUE(brotli_decompress(f.data, f.size).has_value());
}
