/*
 * Gives backup tests a fixture with its own data directory and helpers that build zip archives as
 * strings in memory. entry compresses the content and fills in a matching CRC and size; a test may
 * then change fields before passing the entries to raw_zip. That writer copies the declared values
 * without checking them, which is how inconsistent archives are made.
 */
#pragma once
// Archives for the backup tests: libzip writes the ordinary ones; a small writer of
// our own makes what Debian's libzip cannot (XZ and Zstandard entries, duplicate
// names, wrong CRCs and sizes, the encryption flag, link entries).
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "unit/services/settings/settings_test_support.h"
#include "unit/temp_dir.h"

namespace backup_test {

// The registered application state with a data directory private to one test.
class PrivateDataDirTest : public ::testing::Test {
 protected:
  // The state is registered once per process and reused by later tests, whereas the directory and
  // the variable belong to each fixture object.
  void SetUp() override {
    if (!pixtrove::app_state_registered()) pixtrove::register_app_state(std::make_unique<pixtrove::AppState>());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    data_ = dir_.path() / "config/pixtrove-app-client";
    std::filesystem::create_directories(data_);
  }

  // Members are destroyed in reverse order, so env_ goes before the directory its variable points
  // into.
  pixtrove::testing::TempDir dir_;
  settings_test::ScopedEnv env_;
  std::filesystem::path data_;
};

inline std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

inline std::string xz_compress(std::string_view data) {
  // The buffer has the worst-case size, so a single call is enough; pos then gives the length
  // really written.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                          reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

inline std::string zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

inline std::string deflate_raw(std::string_view data) {
  z_stream s{};
  // Negative window bits produce raw deflate without the zlib header and trailer, the form zip
  // entries use. deflateBound comes after this call because its result depends on the stream's
  // parameters.
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The fields are independent, so crc and size may contradict stored. The compressed size is not a
// field: raw_zip takes it from stored.
struct RawEntry {
  std::string name;
  std::string stored;  // the bytes as they stand in the archive
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;  // the declared uncompressed size
  std::uint16_t flags = 0x0800;  // UTF-8 names
  // The upper 16 bits hold the Unix mode, so a symbolic link with mode 0120777 is 0xA1FF0000.
  std::uint32_t external = 0;
};

// An entry whose declared CRC and size match `plain`.
inline RawEntry entry(std::string name, std::string_view plain, std::uint16_t method = 0) {
  RawEntry e;
  e.name = std::move(name);
  e.method = method;
  e.crc = crc_of(plain);
  e.size = static_cast<std::uint32_t>(plain.size());
  // Any other method number leaves the bytes uncompressed but is still declared, so an entry can
  // name a method that its data does not use.
  e.stored = method == 95 ? xz_compress(plain) : method == 93 ? zstd_compress(plain) : method == 8 ? deflate_raw(plain)
                                                                                                 : std::string(plain);
  return e;
}

// Zip numbers are little-endian: the signature 0x04034b50 comes out as the bytes 50 4b 03 04.
inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Local records go to out while the matching directory records gather in central, which is
// appended after the last entry. Entries keep their order, and repeated names are written as
// given.
inline std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // Must be read before the header is written, since the directory points at its first byte.
    // With a 30-byte header, a 5-byte name and 3 stored bytes, the next entry starts at 38.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 63);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    // The DOS date for 1 January 1980, with time zero above; being fixed, it keeps the output
    // independent of the clock.
    put16(out, 0x21);
    put32(out, e.crc);
    put32(out, static_cast<std::uint32_t>(e.stored.size()));
    put32(out, e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.stored;

    put32(central, 0x02014b50);
    // The high byte 3 marks the entry as made on Unix, which is what lets readers take a file mode
    // from external.
    put16(central, static_cast<std::uint16_t>((3 << 8) | 63));
    put16(central, 63);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, e.crc);
    put32(central, static_cast<std::uint32_t>(e.stored.size()));
    put32(central, e.size);
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external);
    put32(central, offset);
    central += e.name;
  }
  // Taken before central is appended, so it marks where the directory begins.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive; both agree in a single-part
  // archive.
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace backup_test
