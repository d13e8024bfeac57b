// Build step: packs every file of the front-end folders into a generated C++ table
// (Brotli streams, identical files stored once, a perfect-hash map by key) with the
// content-security hashes of every script file and of each page's inline scripts.
//
//   asset_packer <front-end root> <output .cpp> <folder>...
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/asset_placement.h"
#include "config/csp_hashes.h"

namespace fs = std::filesystem;
using pixtrove::config::Placement;
using pixtrove::config::place_keys;

namespace {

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

// The local scripts a page loads (src without a scheme), as keys of the table.
std::vector<std::string> local_script_keys(const std::string& page_key, const std::string& html) {
  static const std::regex script_src(R"re(<script\b[^>]*\bsrc="([^"]+)")re", std::regex::icase);
  const std::string folder = page_key.substr(0, page_key.rfind('/') + 1);
  std::vector<std::string> keys;
  for (std::sregex_iterator it(html.begin(), html.end(), script_src), end; it != end; ++it) {
    // A query or fragment (a cache tag) does not name another file.
    const std::string whole = (*it)[1];
    const std::string src = whole.substr(0, whole.find_first_of("?#"));
    if (src.find(':') != std::string::npos || src.starts_with("//")) continue;
    keys.push_back(fs::path(src.starts_with('/') ? src : folder + src).lexically_normal().generic_string());
  }
  return keys;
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
    std::cerr << "usage: asset_packer <front-end root> <output .cpp> <folder>... [--leave-out <key>]...\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    const fs::path output = argv[2];

    std::vector<std::string> folders;
    std::set<std::string> left_out;
    for (int i = 3; i < argc; ++i) {
      if (std::string(argv[i]) == "--leave-out" && i + 1 < argc) left_out.insert(argv[++i]);
      else folders.push_back(argv[i]);
    }
    std::vector<std::pair<std::string, fs::path>> files;
    for (const std::string& name : folders) {
      const fs::path folder = root / name;
      if (!fs::is_directory(folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file() || skipped(e.path())) continue;
        std::string key = "/" + fs::relative(e.path(), root).generic_string();
        if (!left_out.contains(key)) files.emplace_back(std::move(key), e.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::set<std::string> keys;
    for (const auto& file : files) keys.insert(file.first);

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
        // A page that loads a script we do not pack fails in the engine's console.
        for (const auto& script : local_script_keys(key, content)) {
          if (!keys.contains(script)) throw std::runtime_error(key + " loads " + script + ", which is not packed");
        }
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
    const Placement file_place = place_keys(file_keys);
    const Placement page_place = place_keys(page_keys);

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
