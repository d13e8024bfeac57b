#pragma once
// Unpacking a verified update package (.tar.gz) into a fresh folder, refusing
// anything but plain files and folders below one top folder, and its layout check.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace pixtrove {

struct UnpackLimits {
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_entries = 20'000;
};

// Unpacks the archive open as `fd` (read from its start; the descriptor stays the
// caller's) into `dest` (an existing, empty folder): the contents of the archive's
// one top folder land directly in `dest`. Links, devices, FIFOs,
// absolute names, "..", duplicates and anything over the limits are refused;
// setuid, setgid and sticky bits and group/world write bits are dropped.
Status unpack_update_package(int fd, const std::filesystem::path& dest,
                             const UnpackLimits& limits = {});

// The manifest of an install folder.
struct PackageManifest {
  std::string kind;  // "tarball" or "system"
  std::string version;
  std::string platform;
};
inline constexpr const char* kPackageManifestName = "pixtrove-package.json";
inline constexpr const char* kInstalledExecutableName = "pixtrove";
// The manifest of a folder; an error when missing, not a small regular file, or not
// the expected shape.
Result<PackageManifest> read_package_manifest(const std::filesystem::path& folder);

// An unpacked folder is a whole install of `version` for this platform: its
// manifest says so, and the executable, locales/ and CHANGELOG.md are there.
Status check_unpacked_layout(const std::filesystem::path& folder, const std::string& version);

}  // namespace pixtrove
