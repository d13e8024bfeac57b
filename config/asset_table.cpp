/*
 * Finds packed files by key, decompresses them and turns a request path into a body with its
 * content type. resolve_packed_asset tries several keys in order; AssetTable::get then finds the
 * entry through the perfect-hash map and decodes its Brotli stream. Nothing is cached, so each get
 * decodes again. A missing key and a broken stream both come back as an empty optional.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include <array>

#include "config/asset_hash.h"

namespace pixtrove::config {

template <typename Entry>
const Entry* PerfectHashMap<Entry>::find(std::string_view key) const {
  // An empty map has to leave here, because the modulo by its size below would divide by zero.
  if (pairs.empty() || entries.empty()) return nullptr;
  const SlotHashes h = slot_hashes(hash_key, key);
  const auto& [d1, d2] = pairs[h.g % pairs.size()];
  const Entry& entry = entries[displaced_index(h, d1, d2, static_cast<std::uint32_t>(entries.size()))];
  // Any text hashes to some slot, so only this comparison tells a packed key from an unknown one.
  return entry.key == key ? &entry : nullptr;
}

// The body of find is visible only in this file, so each entry type used elsewhere needs its
// instantiation here to link.
template struct PerfectHashMap<PackedFile>;
template struct PerfectHashMap<PageScriptHashes>;

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder lowers avail_out by what it wrote, so only the filled front part of the buffer
    // is appended.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  // Input that is cut short ends the loop asking for more input, and counts as a failure, as do
  // bytes left over after the end of the stream.
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const PackedFile* file = files.find(key);
  if (!file) return std::nullopt;
  return brotli_decompress(file->data, file->size);
}

std::vector<std::string_view> AssetTable::hashes_of_page(std::string_view key) const {
  // The script-file hashes apply to any page and come first; a page without inline scripts gets
  // just these. The views point at the table's own text, which must outlive them.
  std::vector<std::string_view> out(script_hashes.begin(), script_hashes.end());
  if (const PageScriptHashes* page = page_script_hashes.find(key)) {
    out.insert(out.end(), page->sources.begin(), page->sources.end());
  }
  return out;
}

std::string content_type_for_key(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},          {".js", "text/javascript"},
      {".css", "text/css"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},           {".wav", "audio/x-wav"},
      {".ico", "image/vnd.microsoft.icon"}, {".json", "application/json"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},         {".gif", "image/gif"},
      {".mp4", "video/mp4"},           {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},          {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    // The comparison is case-sensitive: "/a.png" gives image/png, "/a.PNG" falls through to the
    // default.
    if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> resolve_packed_asset(const AssetTable& table, std::string_view path) {
  const std::string base(path);
  // For "/src" the candidates are "/src", "/src.html", "/src/index.html" and "index.html", and the
  // first one in the table decides the result.
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("index.html")}) {
    if (table.files.find(key) == nullptr) continue;
    // A stream that does not decode counts as absent: no partial body.
    std::optional<std::string> body = table.get(key);
    if (!body) return std::nullopt;
    return ServedAsset{key, std::move(*body), content_type_for_key(key)};
  }
  return std::nullopt;
}

}  // namespace pixtrove::config
