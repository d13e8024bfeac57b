// Strict Base64 of page data URLs: canonical text decodes, everything else names its fault.
#include <gtest/gtest.h>

#include "core/base64.h"

namespace pixtrove {
namespace {

TEST(Base64Canonical, decodes_canonical_text_and_names_the_first_fault) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
    std::string fault;
  };
  const Case cases[] = {
      {"", std::string(), ""},
      {"AA==", std::string(1, '\0'), ""},
      {"AQ==", std::string("\x01"), ""},
      {"TWFu", std::string("Man"), ""},
      {"TWE=", std::string("Ma"), ""},
      {"iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n", 8), ""},
      {"TWE", std::nullopt, "invalid length 3"},                               // padding missing
      {"TW\nFu", std::nullopt, "invalid symbol 0x0a at offset 2"},            // line break
      {"TWFu ", std::nullopt, "invalid symbol 0x20 at offset 4"},
      {"TW-u", std::nullopt, "invalid symbol 0x2d at offset 2"},              // URL-safe alphabet
      {"AB==", std::nullopt, "non-zero trailing bits in symbol 0x42 at offset 1"},
      {"TWF=", std::nullopt, "non-zero trailing bits in symbol 0x46 at offset 2"},
      {"TQ=A", std::nullopt, "invalid symbol 0x3d at offset 2"},              // padding inside
      {"====", std::nullopt, "invalid symbol 0x3d at offset 0"},
      {"data:image/png", std::nullopt, "invalid symbol 0x3a at offset 4"},
  };
  for (const Case& c : cases) {
    const Base64Decoded decoded = base64_decode_canonical(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded.bytes.has_value()) << c.text << ": " << decoded.fault;
      EXPECT_EQ(*decoded.bytes, *c.bytes) << c.text;
      EXPECT_TRUE(decoded.fault.empty());
    } else {
      EXPECT_FALSE(decoded.bytes.has_value()) << c.text;
      EXPECT_EQ(decoded.fault, c.fault) << c.text;
    }
  }
}

TEST(Base64Canonical, round_trips_every_length_of_binary_data) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i * 37));
    const Base64Decoded decoded = base64_decode_canonical(base64_encode(bytes));
    ASSERT_TRUE(decoded.bytes.has_value()) << i;
    EXPECT_EQ(*decoded.bytes, bytes);
  }
}

}  // namespace
}  // namespace pixtrove
