/*
 * Tables of inputs and expected results for the rules that prepare cloud requests and read cloud
 * answers. The first group covers uploads, query strings, address checks and download names; the
 * second follows a listed row as it is flattened and its address, id and media kind are read. The
 * functions are called directly with texts or parsed JSON, with no server and no state shared
 * between tests. Many rows hold wrong types or odd addresses, as the answers come from outside and
 * must lead to a default instead of an exception.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/cloud/capture_sync.h"
#include "services/cloud/cloud_api.h"
#include "services/cloud/cloud_download.h"
#include "services/cloud/cloud_upload.h"

namespace pixtrove {
namespace {

using nlohmann::json;

TEST(CloudRules, upload_content_type_is_one_rule_for_every_road) {
  // The ending is compared without regard to case. Videos of any listed kind go up as video/mp4,
  // and whatever is not recognized, even a name without an ending, counts as image/png.
  const std::pair<const char*, const char*> cases[] = {
      {"/p/Shot.JPG", "image/jpeg"}, {"/p/a.jpeg", "image/jpeg"},  {"/p/a.webp", "image/webp"},
      {"/p/a.png", "image/png"},     {"/p/a.gif", "image/png"},    {"/p/a.bmp", "image/png"},
      {"/p/clip.mp4", "video/mp4"},  {"/p/clip.MP4", "video/mp4"}, {"/p/clip.mkv", "video/mp4"},
      {"/p/clip.mov", "video/mp4"},  {"/p/clip.avi", "video/mp4"}, {"/p/clip.webm", "video/mp4"},
      {"/p/noext", "image/png"},     {"a", "image/png"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(upload_content_type(path), type) << path;
}

TEST(CloudRules, upload_part_file_name_is_the_last_component) {
  EXPECT_EQ(upload_part_file_name("/home/u/Pictures/shot 1.png"), "shot 1.png");
  EXPECT_EQ(upload_part_file_name("/home/u/"), "capture");
  EXPECT_EQ(upload_part_file_name(""), "capture");
  // The byte ff can never occur in UTF-8, so it is replaced by the three bytes of U+FFFD; the name
  // stays valid text for the request.
  EXPECT_EQ(upload_part_file_name(std::string("/p/a\xff.png")), "a\xEF\xBF\xBD.png");
}

TEST(CloudRules, uploads_query_takes_integers_in_fixed_order) {
  // Only JSON integers that fit a signed 64-bit number are used: 20.0 and "20" are dropped,
  // 9223372036854775807 is the largest that passes and 18446744073709551615 is too big. The sign
  // is not judged, so -1 goes through, and limit comes before page whatever the order in the
  // object.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"limit":50,"offset":100})", "?limit=50&offset=100"},
      {R"({"page":2,"limit":20})", "?limit=20&page=2"},
      {R"({"limit":20.0})", ""},
      {R"({"limit":"20"})", ""},
      {R"({"limit":-1})", "?limit=-1"},
      {R"({"limit":18446744073709551615})", ""},
      {R"({"offset":null,"page":9223372036854775807})", "?page=9223372036854775807"},
      {"null", ""},
      {"[1,2]", ""},
      {"7", ""},
  };
  for (const auto& [opts, query] : cases) EXPECT_EQ(desktop_uploads_query(json::parse(opts)), query) << opts;
  EXPECT_EQ(desktop_analytics_query(std::nullopt), "");
  // Escaping the & and the = keeps the whole text inside one parameter; unescaped, it would add a
  // second one named x.
  EXPECT_EQ(desktop_analytics_query("last week&x=1"), "?period=last+week%26x%3D1");
}

TEST(CloudRules, origins_compare_scheme_host_and_port) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080", true},
      {"http://LOCALHOST/x", "http://localhost:80", true},
      {"https://example.test/a", "https://example.test:443/b", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "http://localhost:8080", false},
      {"file:///etc/passwd", "file:///etc/passwd", false},
      {"/relative", "/relative", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_TRUE(is_http_url("https://x.test/a?b#c"));
  for (const char* bad : {"file:///tmp/a", "ftp://x.test/a", "/media/a", "   ", "javascript:alert(1)"}) {
    EXPECT_FALSE(is_http_url(bad)) << bad;
  }
}

TEST(CloudRules, download_name_keeps_only_a_safe_last_component) {
  // Backslashes separate folders just as slashes do, and a drive prefix such as C: is cut off. If
  // the last part is empty or made of dots only, the name becomes "download"; control characters
  // turn into underscores.
  const std::pair<const char*, const char*> cases[] = {
      {"shot.png", "shot.png"},
      {"a/b/c.png", "c.png"},
      {"..\\..\\evil.png", "evil.png"},
      {"../../../etc/passwd", "passwd"},
      {"C:photo.jpg", "photo.jpg"},
      {"C:\\Users\\x\\photo.jpg", "photo.jpg"},
      {"a/..", "download"},
      {".", "download"},
      {"", "download"},
      {"dir/", "download"},
      {"bell\x07name\x1b.png", "bell_name_.png"},
  };
  for (const auto& [name, saved] : cases) EXPECT_EQ(cloud_download_file_name(name), saved) << name;
}

TEST(CloudRules, download_item_reads_only_texts) {
  auto item = read_cloud_download_item(json::parse(R"({"mediaUrl":5,"originalName":["x"],"shortId":" AbC "})"));
  EXPECT_EQ(item.media_url, "");
  EXPECT_EQ(item.original_name, "download");
  // The id is passed on untouched, blanks and capitals included, unlike row_short_id below, which
  // trims and lowers it.
  EXPECT_EQ(item.short_id, " AbC ");
  // A bare text is not taken for the address, even when it is one: only members of an object
  // count.
  item = read_cloud_download_item(json::parse(R"("https://x.test/m")"));
  EXPECT_EQ(item.media_url, "");
  EXPECT_FALSE(item.short_id);
}

TEST(SyncRules, flatten_keeps_own_members_and_earlier_nested_ones) {
  const json row = json::parse(R"({"mimeType":"image/png",
    "upload":{"mimeType":"video/mp4","mediaUrl":"https://x.test/u.mp4","shortId":"up"},
    "image":{"shortId":"img","src":"https://x.test/s.png"}, "asset":"not an object"})");
  // The row's own mimeType wins over the nested one. Among the nested objects upload goes before
  // image, so shortId is "up", while src is still filled in from image; asset is no object and
  // adds nothing.
  const json flat = flatten_upload_row(row);
  EXPECT_EQ(flat["mimeType"], "image/png");
  EXPECT_EQ(flat["mediaUrl"], "https://x.test/u.mp4");
  EXPECT_EQ(flat["shortId"], "up");
  EXPECT_EQ(flat["src"], "https://x.test/s.png");
  EXPECT_TRUE(flat.contains("upload"));
  // The type in the row decides before the address does: image/png gives "image" although the
  // address ends in .mp4.
  EXPECT_EQ(cloud_row_media_kind(row, row_media_url(flat)), "image");
  EXPECT_EQ(flatten_upload_row(json::array({1})), json::array({1}));
}

TEST(SyncRules, row_texts_skip_blanks_and_other_types) {
  const json row = json::parse(R"({"directMediaUrl":"   ","mediaUrl":7,"src":" https://x.test/a.png ",
                                   "shortId":12,"short_id":"AbC"})");
  // The first candidate is blank and the second a number, so the search moves on to src, whose
  // surrounding blanks are trimmed.
  EXPECT_EQ(row_media_url(row), "https://x.test/a.png");
  // The number under shortId is skipped and not turned into text; the value found under short_id
  // is lowered, so that ids compare equal whatever their case.
  EXPECT_EQ(row_short_id(row), "abc");
  EXPECT_EQ(row_text_field(row, {"missing"}), "");
  EXPECT_EQ(row_text_field(json("text"), {"shortId"}), "");
}

TEST(SyncRules, media_kind_by_mime_then_by_address) {
  // A type that names neither image nor video, or lacks the part after the slash, leaves the
  // choice to the address. Only the path's ending counts, not the query or fragment, and dot
  // segments are resolved first: /a.png/.. ends in no file name. A relative address, a host with a
  // blank or a port above 65535 gives "unknown".
  struct Case {
    const char* row;
    const char* url;
    const char* kind;
  } cases[] = {
      {R"({"mimeType":"Video/MP4"})", "", "video"},
      {R"({"mime":"image/webp"})", "", "image"},
      {R"({"mimeType":"application/x"})", "https://x.test/a/clip.MKV?x=1.png", "video"},
      {R"({})", "https://x.test/a.bmp", "image"},
      {R"({})", "https://x.test/a.png#frag.mp4", "image"},
      {R"({})", "/relative/a.png", "unknown"},
      {R"({})", "https://x.test/a", "unknown"},
      {R"({"mimeType":"video"})", "https://x.test/a.txt", "unknown"},
      // Plain addresses are read directly; the rest as the URL parser takes them.
      {R"({})", "http://x.test:8080/a/clip.webm?v=1", "video"},
      {R"({})", "http://x.test?to=/a.png", "unknown"},
      {R"({})", "http://x.test/a.png/..", "unknown"},
      {R"({})", "http://x.test/a/./b.jpg", "image"},
      {R"({})", "HTTPS://X.TEST/A.PNG", "image"},
      {R"({})", "http://user@x.test/a.mp4", "video"},
      {R"({})", "http://bad host/a.png", "unknown"},
      {R"({})", "http://x.test:99999/a.png", "unknown"},
      {R"({})", "ftp://x.test/a.gif", "image"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_row_media_kind(json::parse(c.row), c.url), c.kind) << c.row << c.url;
}

TEST(SyncRules, direction_comes_only_from_an_object_text) {
  // The text is handed on as it stands, so "Upload" keeps its capital and is not checked against
  // known directions; everything else falls back to "both".
  const std::pair<const char*, const char*> cases[] = {
      {"null", "both"},       {"{}", "both"},
      {R"({"direction":3})", "both"}, {R"("upload")", "both"},
      {R"({"direction":"Upload"})", "Upload"}, {R"({"direction":"download"})", "download"},
  };
  for (const auto& [arg, direction] : cases) EXPECT_EQ(sync_direction(json::parse(arg)), direction) << arg;
}

}  // namespace
}  // namespace pixtrove
