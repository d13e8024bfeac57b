// Build step: packs every file of the front-end folders into a generated C++ table
// (Brotli streams, identical files stored once, a perfect-hash map by key) with the
// content-security hashes of every script file and of each page's inline scripts.
//
//   asset_packer <front-end root> <output .cpp> <folder>...
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/asset_hash.h"
#include "config/csp_hashes.h"

namespace fs = std::filesystem;
using pixtrove::config::displaced_index;
using pixtrove::config::slot_hashes;
using pixtrove::config::SlotHashes;

namespace {

struct Placement {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::size_t> slots;  // slots[index] = position in the key list
};

// Hash and displace: buckets of about five keys, the fullest placed first, each
// trying displacement pairs until all its keys land in free slots.
std::optional<Placement> place_with_key(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t bucket_count = (n + 4) / 5;
  std::vector<SlotHashes> hashes;
  for (const auto& k : keys) hashes.push_back(slot_hashes(hash_key, k));
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  Placement p;
  p.hash_key = hash_key;
  p.pairs.assign(bucket_count, {0, 0});
  std::vector<std::optional<std::size_t>> taken(n);
  for (std::size_t b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::uint32_t> want;
        bool ok = true;
        for (std::size_t i : buckets[b]) {
          const std::uint32_t idx = displaced_index(hashes[i], d1, d2, static_cast<std::uint32_t>(n));
          if (taken[idx] || std::find(want.begin(), want.end(), idx) != want.end()) {
            ok = false;
            break;
          }
          want.push_back(idx);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < want.size(); ++j) taken[want[j]] = buckets[b][j];
        p.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  for (const auto& t : taken) p.slots.push_back(*t);
  return p;
}

Placement place(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  // Deterministic key sequence, so an unchanged front end gives an unchanged table.
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    seed += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    if (auto p = place_with_key(keys, z)) return *p;
  }
  throw std::runtime_error("no perfect hash found for the asset keys");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 1024);
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &out_size, out.data())) {
    throw std::runtime_error("Brotli compression failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out_size);
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool skipped(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.empty() || name[0] == '.' || name.back() == '~' || p.extension() == ".swp";
}

struct PackedKey {
  std::string key;
  std::size_t stream;
};

void write_pairs(std::ostream& out, const std::string& name, const Placement& p) {
  out << "const std::pair<std::uint32_t, std::uint32_t> " << name << "[] = {";
  for (const auto& [d1, d2] : p.pairs) out << "{" << d1 << "u, " << d2 << "u}, ";
  if (p.pairs.empty()) out << "{0u, 0u}";
  out << "};\n";
}

std::string span_of(const std::string& array, std::size_t count, const std::string& type) {
  if (count == 0) return "std::span<const " + type + ">()";
  return "std::span<const " + type + ">(" + array + ", " + std::to_string(count) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: asset_packer <front-end root> <output .cpp> <folder>...\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    const fs::path output = argv[2];

    std::vector<std::pair<std::string, fs::path>> files;
    for (int i = 3; i < argc; ++i) {
      const fs::path folder = root / argv[i];
      if (!fs::is_directory(folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file() || skipped(e.path())) continue;
        files.emplace_back("/" + fs::relative(e.path(), root).generic_string(), e.path());
      }
    }
    std::sort(files.begin(), files.end());

    std::vector<std::string> streams;
    std::map<std::string, std::size_t> stream_of_content;
    std::vector<PackedKey> packed;
    std::vector<std::string> script_sources;
    std::vector<std::pair<std::string, std::vector<std::string>>> page_sources;
    for (const auto& [key, path] : files) {
      const std::string content = read_file(path);
      auto [it, fresh] = stream_of_content.try_emplace(content, streams.size());
      if (fresh) streams.push_back(brotli(content));
      packed.push_back({key, it->second});
      if (path.extension() == ".js") script_sources.push_back(pixtrove::config::script_file_source(content));
      if (path.extension() == ".html") {
        std::vector<std::string> inline_sources;
        for (const auto& body : pixtrove::config::inline_script_bodies(content)) {
          inline_sources.push_back(pixtrove::config::csp_sha256_source(body));
        }
        if (!inline_sources.empty()) page_sources.emplace_back(key, std::move(inline_sources));
      }
    }

    std::vector<std::string> file_keys;
    for (const auto& p : packed) file_keys.push_back(p.key);
    std::vector<std::string> page_keys;
    for (const auto& p : page_sources) page_keys.push_back(p.first);
    const Placement file_place = place(file_keys);
    const Placement page_place = place(page_keys);

    std::ostringstream out;
    out << "// Generated by the asset packer; do not edit.\n"
           "#include \"config/asset_table.h\"\n\n"
           "namespace pixtrove::config {\nnamespace {\n\n"
           "using namespace std::string_view_literals;\n\n";
    for (std::size_t s = 0; s < streams.size(); ++s) {
      out << "const unsigned char stream" << s << "[] = {";
      for (std::size_t i = 0; i < streams[s].size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(streams[s][i])) << ",";
      }
      out << "};\n";
    }
    out << "\nconst PackedFile files[] = {\n";
    for (std::size_t slot : file_place.slots) {
      const PackedKey& p = packed[slot];
      out << "  {" << c_string(p.key) << "sv, stream" << p.stream << ", sizeof stream" << p.stream << "},\n";
    }
    if (file_place.slots.empty()) out << "  {\"\"sv, nullptr, 0},\n";
    out << "};\n";
    write_pairs(out, "file_pairs", file_place);

    out << "const std::string_view script_hashes[] = {\n";
    for (const auto& s : script_sources) out << "  " << c_string(s) << "sv,\n";
    if (script_sources.empty()) out << "  \"\"sv,\n";
    out << "};\n";

    for (std::size_t i = 0; i < page_sources.size(); ++i) {
      out << "const std::string_view page_sources" << i << "[] = {";
      for (const auto& s : page_sources[i].second) out << c_string(s) << "sv, ";
      out << "};\n";
    }
    out << "const PageScriptHashes pages[] = {\n";
    for (std::size_t slot : page_place.slots) {
      out << "  {" << c_string(page_sources[slot].first) << "sv, std::span<const std::string_view>(page_sources"
          << slot << ")},\n";
    }
    if (page_place.slots.empty()) out << "  {\"\"sv, {}},\n";
    out << "};\n";
    write_pairs(out, "page_pairs", page_place);

    const std::string pair_type = "std::pair<std::uint32_t, std::uint32_t>";
    out << "\nconst AssetTable table{\n"
        << "  {" << file_place.hash_key << "ULL, " << span_of("file_pairs", file_place.pairs.size(), pair_type)
        << ", " << span_of("files", file_place.slots.size(), "PackedFile") << "},\n"
        << "  " << span_of("script_hashes", script_sources.size(), "std::string_view") << ",\n"
        << "  {" << page_place.hash_key << "ULL, " << span_of("page_pairs", page_place.pairs.size(), pair_type)
        << ", " << span_of("pages", page_place.slots.size(), "PageScriptHashes") << "},\n"
        << "};\n\n}  // namespace\n\n"
        << "const AssetTable& packed_asset_table() { return table; }\n\n"
        << "}  // namespace pixtrove::config\n";

    // Leave an unchanged table untouched so nothing recompiles.
    const std::string text = out.str();
    if (fs::exists(output) && read_file(output) == text) return 0;
    const fs::path temp = output.string() + ".tmp";
    {
      std::ofstream f(temp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, output);
    std::cout << "packed " << packed.size() << " files in " << streams.size() << " streams, "
              << script_sources.size() << " script hashes, " << page_sources.size() << " pages with inline scripts\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "asset_packer: " << e.what() << "\n";
    return 1;
  }
}
