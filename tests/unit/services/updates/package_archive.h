/*
 * Writes gzip-compressed tar archives from a list of entry descriptions, and supplies the manifest
 * and the contents of an ordinary install. Tests take the list from install_entries, add, remove
 * or change entries, and pass it to write_tar_gz, which writes them in list order without judging
 * names, types or repeats.
 */
#pragma once
// Update packages made entry by entry with libarchive's writer, so tests can hold
// anything a hostile package could: links, devices, "..", duplicates.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pixtrove::testing {

// The field order matters, because entries are written as positional initialisers.
struct ArchiveEntry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  unsigned mode = 0644;
  std::string link;  // symlink target, or hard-link target when hardlink
  bool hardlink = false;
};

inline bool write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return false;
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    // A hard link keeps the regular-file type and is told apart by the flag alone, so it is
    // handled before a non-empty `link` is taken for a symlink target.
    if (e.hardlink) archive_entry_set_hardlink(entry, e.link.c_str());
    else if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    // The tar header states the size ahead of the data, so it has to be set before the header is
    // written.
    archive_entry_set_size(entry, e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return true;
}

// The values go into the JSON without escaping, so they must hold no quotes or backslashes.
inline std::string package_manifest(const std::string& version, const std::string& kind = "tarball") {
  return R"({"kind":")" + kind + R"(","version":")" + version + R"(","platform":"linux-x86_64"})";
}

// A whole install folder of `version` below the top folder "pixtrove-<version>".
inline std::vector<ArchiveEntry> install_entries(const std::string& version,
                                                 const std::string& executable = "#!/bin/sh\nexit 0\n") {
  // Tests rely on the order below: the executable is entry 1 and the manifest is the last one.
  const std::string top = "pixtrove-" + version + "/";
  return {
      {top, "", AE_IFDIR, 0755, "", false},
      {top + "pixtrove", executable, AE_IFREG, 0755, "", false},
      {top + "locales/", "", AE_IFDIR, 0755, "", false},
      {top + "locales/en.json", "{}", AE_IFREG, 0644, "", false},
      {top + "CHANGELOG.md", "# Changelog\n\n## " + version + "\n\n- New.\n", AE_IFREG, 0644, "", false},
      {top + "pixtrove-package.json", package_manifest(version), AE_IFREG, 0644, "", false},
  };
}

}  // namespace pixtrove::testing
