#pragma once
// The removal of a file from the disk, on the verdict of capture_custody.h.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/library/capture_custody.h"

namespace pixtrove {

// Nothing at the path: none of the three is set.
struct CaptureDeletion {
  bool deleted = false;
  std::optional<CustodyVerdict> kept;  // there, but the rule keeps it
  int error = 0;                           // errno of a failed unlink
};

// Deletes the named file only when the deletion verdict allows it, judged and
// unlinked in the same folder, opened once, so a link swapped in on the way after the
// judgement cannot send the unlink elsewhere. A link in the last component is never
// followed and never removed; a folder fails with EISDIR.
CaptureDeletion delete_capture_file(const std::string& path);

}  // namespace pixtrove
