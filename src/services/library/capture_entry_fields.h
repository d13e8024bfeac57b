#pragma once
// The one description of CaptureEntry's fields, in file order, shared by the reader,
// the writer and the JSON conversion.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "services/library/capture_history_store.h"

namespace pixtrove::capture_fields {

enum class Kind { RequiredText, OptionalText, Size, Flag };

struct Field {
  std::string_view key;
  Kind kind;
  std::string CaptureEntry::*text = nullptr;                    // RequiredText
  std::optional<std::string> CaptureEntry::*maybe_text = nullptr;  // OptionalText
  std::optional<bool> CaptureEntry::*flag = nullptr;                 // Flag
};

inline constexpr std::array<Field, 18> kFields{{
    {"id", Kind::RequiredText, &CaptureEntry::id},
    {"path", Kind::RequiredText, &CaptureEntry::path},
    {"fileName", Kind::RequiredText, &CaptureEntry::fileName},
    {"checksumSha256", Kind::OptionalText, nullptr, &CaptureEntry::checksumSha256},
    {"sizeBytes", Kind::Size},
    {"createdAt", Kind::RequiredText, &CaptureEntry::createdAt},
    {"captureKind", Kind::OptionalText, nullptr, &CaptureEntry::captureKind},
    {"source", Kind::OptionalText, nullptr, &CaptureEntry::source},
    {"runtimeTier", Kind::OptionalText, nullptr, &CaptureEntry::runtimeTier},
    {"filetype", Kind::RequiredText, &CaptureEntry::filetype},
    {"cloudShareUrl", Kind::OptionalText, nullptr, &CaptureEntry::cloudShareUrl},
    {"cloudShortId", Kind::OptionalText, nullptr, &CaptureEntry::cloudShortId},
    {"cloudUploadedAt", Kind::OptionalText, nullptr, &CaptureEntry::cloudUploadedAt},
    {"cloudDownloadShortId", Kind::OptionalText, nullptr, &CaptureEntry::cloudDownloadShortId},
    {"cloudDownloadMediaUrlHash", Kind::OptionalText, nullptr, &CaptureEntry::cloudDownloadMediaUrlHash},
    {"downloadedFromCloud", Kind::Flag, nullptr, nullptr, &CaptureEntry::downloadedFromCloud},
    {"thumbnailDataUrl", Kind::OptionalText, nullptr, &CaptureEntry::thumbnailDataUrl},
    {"importedFromBackup", Kind::Flag, nullptr, nullptr, &CaptureEntry::importedFromBackup},
}};

// An entry given as a list holds the fields up to the thumbnail: the import's mark,
// which came later, is only ever written by its key.
inline constexpr std::size_t kPositionalFields = 17;

// A missing required field is reported by the first one missing in this order.
inline constexpr std::array<std::size_t, 5> kRequiredOrder{0, 1, 2, 5, 9};

// The field's index, or kFields.size() for a key that is not one.
inline std::size_t field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == key) return i;
  }
  return kFields.size();
}

}  // namespace pixtrove::capture_fields
