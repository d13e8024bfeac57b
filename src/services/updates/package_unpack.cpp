/*
 * Unpacks a gzip-compressed tar package into a folder and checks that the result is a complete
 * install. Entries pass one by one from a reading archive to a writing one; each name is reduced
 * to its path below the shared top folder and each header is rewritten before anything reaches the
 * disk. Running totals for entries and bytes span the whole archive. An error stops the work at
 * once and leaves what was already unpacked to the caller, who has to remove the folder. The
 * layout check is a separate call, made after unpacking.
 */
#include "services/updates/package_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <set>

#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "services/updates/update_rules.h"

namespace pixtrove {
namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

AppError refused(const std::string& why) { return AppError::other("Update package refused: " + why); }

// The name below the top folder; an error for anything that could leave `dest`.
Result<std::string> inner_name(const std::string& name, std::string& top) {
  // Works on path parts, so odd spellings of one path end up equal: "app/./bin//x" gives the parts
  // app, bin and x, and returns "bin/x". The top folder alone returns an empty string.
  if (name.empty() || name.front() == '/') return refused("absolute or empty name");
  std::string_view rest = name;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == ".." ) return refused("name with \"..\": " + name);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return refused("empty name");
  for (auto part : parts) {
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f) return refused("control character in a name");
    }
  }
  // `top` carries over between calls: the first entry sets it and the later ones have to match.
  if (top.empty()) top = std::string(parts[0]);
  else if (parts[0] != top) return refused("more than one top folder");
  std::string inner;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!inner.empty()) inner += '/';
    inner += parts[i];
  }
  return inner;
}

Status copy_data(archive* in, archive* out, std::uint64_t& written, std::uint64_t max_total) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return refused(archive_error_string(in) ? archive_error_string(in) : "read error");
    // Counts the bytes that really come out of the archive, whatever size the header declared.
    // `written` belongs to the caller and keeps growing over the entries, so many small files meet
    // the same limit as one large file.
    written += size;
    if (written > max_total) return refused("contents larger than allowed");
    // The offset is passed on because a sparse file's blocks need not follow one another.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return AppError::io(archive_error_string(out) ? archive_error_string(out) : "write error");
    }
  }
}

}  // namespace

Status unpack_update_package(int fd, const std::filesystem::path& dest, const UnpackLimits& limits) {
  // The archive library reads from the descriptor's current offset, which a download leaves at the
  // end of the file.
  if (::lseek(fd, 0, SEEK_SET) != 0) return AppError::from_errno(errno);
  ReadArchive in(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  if (archive_read_open_fd(in.get(), fd, 1 << 16) != ARCHIVE_OK) {
    return refused(archive_error_string(in.get()) ? archive_error_string(in.get()) : "cannot open");
  }
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  // The library's own guards on top of ours (no "..", nothing through a link, no
  // overwrite, no owner or setuid bits). Names are refused when absolute before they
  // are joined onto `dest`, so the absolute-path guard cannot apply to the joined name.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);

  std::string top;
  std::set<std::string> seen;
  std::uint64_t entries = 0, written = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are refused as well, since the library reports them with a code other than
    // ARCHIVE_OK.
    if (r != ARCHIVE_OK) return refused(archive_error_string(in.get()) ? archive_error_string(in.get()) : "bad header");
    if (++entries > limits.max_entries) return refused("too many entries");
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) return refused("entry that is not a file or a folder");
    // A tar hard link can carry the type of a regular file, so the type check above does not catch
    // it.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return refused("link entry");
    const char* raw_name = archive_entry_pathname(entry);
    auto name = inner_name(raw_name ? raw_name : "", top);
    if (!name) return name.error();
    // Compares the reduced names, so "app/a" and "app//a" count as duplicates, and so does a
    // second entry for the top folder.
    if (!seen.insert(*name).second) return refused("duplicate entry " + *name);
    // The top folder is `dest` itself, which exists already, so nothing is created for it.
    if (name->empty()) {
      if (type != AE_IFDIR) return refused("top entry is not a folder");
      continue;
    }
    const la_int64_t declared = archive_entry_size(entry);
    // Refuses an oversized entry before its file is created; copy_data then checks the real bytes.
    // `written` is within the limit here, so with the default of 2 GiB the sum cannot wrap.
    if (declared < 0 || written + static_cast<std::uint64_t>(declared) > limits.max_total_bytes) {
      return refused("contents larger than allowed");
    }
    archive_entry_set_pathname(entry, (dest / *name).c_str());
    // The mask drops the special bits and group and world write, then the owner gets the access
    // needed: a file with 0666 becomes 0644, one with 0444 also 0644, and a folder with 0555
    // becomes 0755. Without owner write and search on a folder, the entries below it could not be
    // created.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return refused(archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot write");
    }
    if (type == AE_IFREG) {
      if (Status copied = copy_data(in.get(), out.get(), written, limits.max_total_bytes); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return AppError::io(archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot finish");
    }
  }
  // Closing applies folder attributes that the library puts off until the contents are written, so
  // a failure here is a failed unpack.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return AppError::io("cannot finish the unpacked folder");
  // No entry has set a top folder, so the archive held none.
  if (top.empty()) return refused("empty package");
  return {};
}

Result<PackageManifest> read_package_manifest(const std::filesystem::path& folder) {
  auto text = read_bounded_regular_file(folder / kPackageManifestName, 64 * 1024);
  if (!text) return text.error();
  auto value = parse_json_bounded(*text, 8);
  if (!value || !value->is_object()) return AppError::other("Package manifest is not a JSON object");
  PackageManifest m;
  // Pairs each key with the member it fills. All three must be strings, and the error names the
  // first one that is not; other keys are ignored.
  for (auto [key, field] : {std::pair{"kind", &m.kind}, {"version", &m.version}, {"platform", &m.platform}}) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return AppError::other(std::string("Package manifest lacks ") + key);
    *field = it->get<std::string>();
  }
  return m;
}

Status check_unpacked_layout(const std::filesystem::path& folder, const std::string& version) {
  auto manifest = read_package_manifest(folder);
  if (!manifest) return refused(manifest.error().message());
  if (manifest->kind != "tarball" || manifest->platform != kPackagePlatform) return refused("not a package for this system");
  // Both sides are normalized, so two spellings that normalize alike do not refuse the package.
  if (normalize_version_text(manifest->version) != normalize_version_text(version)) {
    return refused("package holds version " + manifest->version + ", not " + version);
  }
  struct stat st {};
  const auto exe = folder / kInstalledExecutableName;
  // lstat does not follow links, so a link in place of the program, the folder or the changelog
  // counts as missing.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return refused("no executable");
  }
  if (::lstat((folder / "locales").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refused("no locales folder");
  if (::lstat((folder / "CHANGELOG.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused("no changelog");
  return {};
}

}  // namespace pixtrove
