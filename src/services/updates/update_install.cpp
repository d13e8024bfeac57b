/*
 * Installs an update by replacing the whole install folder and starting the new program. The road
 * runs from the refusal checks and the built-in key through the offer, its signed version, the
 * download, the signature check and the unpacking to a layout check, all in a work folder beside
 * the install. Only then do the hooks run and the folders change places, and a new program that
 * will not start causes a swap back. One atomic flag admits a single install at a time, and a
 * shared cancel flag lets another thread stop it before the swap.
 */
#include "services/updates/update_install.h"

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "core/base64.h"
#include "core/bounded_file.h"
#include "core/cancel_scope.h"
#include "core/data_dir.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/owned_temporaries.h"
#include "platform/detached_process.h"
#include "platform/executable.h"
#include "services/updates/minisign.h"
#include "services/updates/package_unpack.h"
#include "services/updates/update_service.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "pixtrove_client_lib::services::update_service";
// Progress events go out at most once per this many bytes (and at the end).
constexpr std::uint64_t kProgressStep = 1 << 20;

std::mutex g_hooks_mutex;
UpdateInstallHooks g_hooks;
std::atomic<bool> g_installing{false};
// The running install's flag: a cancel stops its download, or the install before
// anything is swapped.
std::mutex g_cancel_mutex;
// Null while no install runs. It is shared, so the install keeps its own reference while another
// thread cancels through this one.
std::shared_ptr<CancelFlag> g_cancel;

UpdateInstallHooks hooks() {
  // Returns a copy, so the hooks are called without the lock and may take as long as they need.
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

void run(const std::function<void()>& hook) {
  if (hook) hook();
}

// The folder beside the install folder that holds the download and the unpacked
// copy; removed on every road that does not end in the swap.
class WorkFolder {
 public:
  static Result<WorkFolder> make_beside(const fs::path& install) {
    // Made in the parent folder because a rename works only within one file system. mkdtemp
    // creates the folder with mode 0700 and writes its final name into `pattern`.
    std::string pattern = (install.parent_path() / (owned_name_prefix(OwnedKind::UpdateFolder) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return AppError::from_errno(errno);
    return WorkFolder(pattern);
  }
  // A moved-from path has no promised value, so it is cleared; otherwise the old object's
  // destructor could delete the folder now in use.
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ~WorkFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::string reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// The package as one open file with no name, in the private work folder: nothing
// on disk can change it between the check of its signature and its unpacking,
// which both read this descriptor.
class PrivatePackage {
 public:
  static Result<PrivatePackage> make_in(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    // These are the codes by which a file system or kernel says that it lacks O_TMPFILE. Other
    // errors, such as a full disk, are reported as they are.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a named one, unlinked at once.
      const fs::path named = folder / "package.tar.gz";
      // O_EXCL makes an existing file or link of that name an error, so the descriptor is of a
      // file created here.
      fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0 && ::unlink(named.c_str()) != 0) {
        // Saved first, since the close may change errno.
        const int err = errno;
        ::close(fd);
        return AppError::from_errno(err);
      }
    }
    if (fd < 0) return AppError::from_errno(errno);
    return PrivatePackage(fd);
  }
  // The source is left with -1, so the descriptor is closed once.
  PrivatePackage(PrivatePackage&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~PrivatePackage() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit PrivatePackage(int fd) : fd_(fd) {}
  int fd_;
};

// Streams the package into `fd`, with a progress event per large chunk.
Status download_package(const std::string& url, int fd) {
  // The callbacks record why they stopped in these variables, and the checks after the transfer
  // turn them into a message. `status` stays 0 when no response arrived, `total` stays 0 when no
  // length was announced.
  std::uint64_t transferred = 0, total = 0, last_emitted = 0;
  long status = 0;
  bool too_large = false, write_failed = false;
  auto emit = [&] {
    const DownloadProgress p = download_progress(transferred, total);
    (void)emit_app_event("updates-download-progress",
                         nlohmann::json{{"transferred", p.transferred}, {"total", p.total}, {"percent", p.percent}});
    last_emitted = transferred;
  };
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.on_response = [&](long code, const std::multimap<std::string, std::string>& headers) {
    status = code;
    if (code < 200 || code > 299) return false;
    if (auto it = headers.find("content-length"); it != headers.end()) total = parse_content_length(it->second);
    if (total > kMaxPackageBytes) too_large = true;
    return !too_large;
  };
  request.sink = [&](const char* data, std::size_t size) {
    // Counted as data arrives, because the announced length may be absent or too small.
    transferred += size;
    if (transferred > kMaxPackageBytes) {
      too_large = true;
      return false;
    }
    // A write may take part of the chunk, so the rest is offered again until the chunk is done.
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    // Measured from the last event, not at fixed marks: with chunks of 400 KiB the events come at
    // 1200 and 2400 KiB.
    if (transferred - last_emitted >= kProgressStep) emit();
    return true;
  };
  auto response = shared_http_client().send(request);
  if (response && (response->status < 200 || response->status > 299)) status = response->status;
  // The order of these checks picks the message: a bad status first, then the size, then a failed
  // write. A transfer stopped by a callback may also come back as a client error, which would hide
  // the real reason if it were looked at first.
  if (status != 0 && (status < 200 || status > 299)) {
    const std::string phrase = reason_phrase(status);
    return AppError::other("`Download request failed with status: " + std::to_string(status) +
                           (phrase.empty() ? "" : " " + phrase) + "`");
  }
  if (too_large) return AppError::other("Update package is larger than 1 GiB");
  if (write_failed) return AppError::io("cannot write the downloaded package");
  if (!response) return response.error();
  // A connection closed before the announced length is a cut download, not a bad
  // signature, which is what checking the part that came would report.
  if (total > 0 && transferred < total) {
    return AppError::http("the connection closed after " + std::to_string(transferred) + " of " +
                          std::to_string(total) + " bytes");
  }
  // Sends the final count unless the last chunk has just sent it. An empty download, where both
  // counts are 0, still gets its one event.
  if (transferred != last_emitted || transferred == 0) emit();
  return {};
}

Status check_signed_version(const MinisignSignature& sig, const std::string& offered, const std::string& running) {
  const auto signed_version = trusted_comment_version(sig.trusted_comment);
  // The offered version comes from the feed, the other from the comment that the signature covers.
  // Without this match a genuinely signed older package could be offered as a new one: an offer of
  // 2.1.0 with a comment saying 1.9.0 stops here.
  if (!signed_version || normalize_version_text(*signed_version) != normalize_version_text(offered)) {
    return AppError::other("Signed version does not match the offered version " + offered);
  }
  if (!is_newer_version(*signed_version, running)) return AppError::other("Signed version is not newer");
  return {};
}

Status copy_data_directory_note(const fs::path& from_folder, const fs::path& to_folder) {
  const fs::path note = from_folder / kDataDirOverrideFile;
  std::error_code ec;
  // No note means nothing to carry over, which is success. symlink_status looks at the entry
  // itself, so a dangling link is not taken for a missing note.
  if (!fs::exists(fs::symlink_status(note, ec))) return {};
  auto text = read_bounded_regular_file(note, 64 * 1024);
  if (!text) return text.error();
  // O_EXCL means that a package bringing its own file of this name fails the install instead of
  // having it overwritten.
  const int fd = ::open((to_folder / kDataDirOverrideFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return AppError::from_errno(errno);
  // A short write counts as a failure, so a cut note never passes for a whole one.
  const bool ok = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok ? Status{} : AppError::io("cannot carry over " + std::string(kDataDirOverrideFile));
}

// One atomic exchange where the file system has it; else two renames, between
// which the install path is briefly missing but never half written.
Status swap_folders(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // These two codes mean that the exchange is not supported here. With other errors nothing has
  // moved and the fallback is not tried.
  if (errno != EINVAL && errno != ENOSYS) return AppError::from_errno(errno);
  // With `a` the new folder and `b` the install, the old install moves to a.swap, the new one
  // takes its place, and the old one ends up at `a`. If the second step fails, the old install is
  // moved back.
  const fs::path parked = a.string() + ".swap";
  if (::rename(b.c_str(), parked.c_str()) != 0) return AppError::from_errno(errno);
  if (::rename(a.c_str(), b.c_str()) != 0) {
    const int err = errno;
    (void)::rename(parked.c_str(), b.c_str());
    return AppError::from_errno(err);
  }
  if (::rename(parked.c_str(), a.c_str()) != 0) return AppError::from_errno(errno);
  return {};
}

// Logs the failure and builds the answer in one step, so callers just return the result.
nlohmann::json generic(const std::string& detail) {
  log::warn(kTarget, "update not installed: {}", detail);
  return update_error_result("generic", detail);
}

struct Offer {
  FeedRecord record;
  MinisignSignature signature;
};

// Steps before anything is fetched: the updater's check and what it offered.
std::variant<Offer, nlohmann::json> ask_for_offer(const std::string& running) {
  // Yields either an offer to install or the finished answer for the caller. The signature is
  // parsed here, so a malformed one costs no download.
  auto checked = updater_check(running);
  if (!checked) return generic(checked.error().message());
  if (!*checked) {
    // The updater found nothing, so the manifest is asked as well; if it does show a release, the
    // two disagree and the answer says so.
    const ManifestProbe probe = fetch_release_manifest(running);
    return update_error_result(probe.outcome == ManifestOutcome::Found ? "update_check_mismatch" : "no_update", "");
  }
  FeedRecord record = std::move(**checked);
  const auto sig_text = base64_decode(record.signature);
  if (!sig_text) return generic("Invalid signature data: the signature is not Base64");
  auto signature = parse_minisign_signature(*sig_text);
  if (!signature) return generic(signature.error().message());
  return Offer{std::move(record), std::move(*signature)};
}

// Downloads, verifies and unpacks into `fresh` from one private copy, which is gone
// (with its disk space) when this returns.
Status unpack_verified_package(const Offer& offer, const MinisignPublicKey& key, const fs::path& work,
                               const fs::path& fresh) {
  // Download, check and unpacking share this descriptor. The download leaves its offset at the
  // end, the check ignores the offset, and the unpacking rewinds it. Unpacking must stay behind
  // the check, so that unverified content is never parsed as an archive.
  auto package = PrivatePackage::make_in(work);
  if (!package) return package.error();
  if (Status s = download_package(offer.record.url, package->fd()); !s) return s;
  if (Status s = verify_minisign(key, offer.signature, package->fd()); !s) return s;
  if (::mkdir(fresh.c_str(), 0700) != 0) return AppError::from_errno(errno);
  return unpack_update_package(package->fd(), fresh);
}

nlohmann::json install_offer(const Offer& offer, const MinisignPublicKey& key, const std::string& running,
                             const fs::path& install) {
  // Done before the download because it needs only the comment. The comment itself is not verified
  // yet; verify_minisign does that before anything is unpacked.
  if (Status s = check_signed_version(offer.signature, offer.record.version, running); !s) {
    return generic(s.error().message());
  }
  auto work = WorkFolder::make_beside(install);
  if (!work) return generic(work.error().message());
  const fs::path fresh = work->path() / "install";
  if (Status s = unpack_verified_package(offer, key, work->path(), fresh); !s) {
    // A cancelled transfer may surface as some other error, so the flag decides which text is
    // shown.
    return generic(cancel_requested() ? std::string(kUpdateCancelledText) : s.error().message());
  }
  // The layout check and the carried-over note come before the swap, so a failure in either leaves
  // the running install untouched.
  if (Status s = check_unpacked_layout(fresh, offer.record.version); !s) return generic(s.error().message());
  if (Status s = copy_data_directory_note(install, fresh); !s) return generic(s.error().message());
  // The last moment a cancel changes anything: past it the swap runs to its end.
  if (cancel_requested()) return generic(kUpdateCancelledText);
  ::chmod(fresh.c_str(), 0755);

  // One copy serves the whole sequence, so hooks replaced meanwhile do not mix with these.
  const UpdateInstallHooks h = hooks();
  run(h.close_capture_windows);
  run(h.shutdown_cleanup);
  // After success `install` holds the new version and `fresh` the previous one, inside the work
  // folder.
  if (Status s = swap_folders(fresh, install); !s) {
    run(h.resume_after_failed_install);
    return generic(s.error().message());
  }
  // Runs before the new program starts, so that the two do not compete for the single instance.
  run(h.release_single_instance);
  // The path is the same as before, but the swap has put the new program there. The variable hands
  // it this process's id.
  auto started = platform::spawn_detached(install / kInstalledExecutableName, {},
                                          {std::string(kReplacedProgramVariable) + "=" + std::to_string(::getpid())});
  if (!started) {
    // The same exchange a second time returns the previous version to its place.
    if (Status back = swap_folders(fresh, install); !back) {
      log::error(kTarget, "The previous version could not be swapped back: {}", back.error().message());
    }
    run(h.resume_after_failed_install);
    return generic(started.error().message());
  }
  log::info(kTarget, "Update {} installed; the new program runs as process {}", offer.record.version, *started);
  run(h.close_windows_before_install);
  // This hook may be unset or may return, and then the caller still gets an answer.
  if (h.exit_app) h.exit_app(0);
  return {{"ok", true}};
}

}  // namespace

void set_update_install_hooks(UpdateInstallHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

std::optional<std::string> install_refusal(const std::optional<fs::path>& executable) {
  if (!executable) return "install_location";
  const fs::path folder = executable->parent_path();
  auto manifest = read_package_manifest(folder);
  // Tested before the location and write access, so a system package gets its own answer even
  // where the folder could not be written.
  if (manifest && manifest->kind == "system") return "msi_install";
  if (!manifest || manifest->kind != "tarball" || is_under_program_files(executable)) return "install_location";
  // The parent must be writable for the work folder and the renames. The folder itself must be
  // too, since moving a folder to another parent changes its own ".." entry.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0) {
    return "install_location";
  }
  return std::nullopt;
}

std::optional<std::string> running_install_refusal() { return install_refusal(platform::current_executable()); }

nlohmann::json updates_download_install() { return updates_download_install_at(platform::current_executable()); }

nlohmann::json updates_download_install_at(const std::optional<fs::path>& executable) {
  // exchange returns the earlier value, so of two simultaneous calls one goes on. The other leaves
  // before `release` exists and cannot clear the running install's state.
  if (g_installing.exchange(true)) return generic("update already in progress");
  auto flag = std::make_shared<CancelFlag>();
  {
    std::lock_guard lock(g_cancel_mutex);
    g_cancel = flag;
  }
  // Undoes both on every return. The cancel flag goes first: if g_installing were cleared before
  // it, a new install could store its flag and have it reset here.
  struct Release {
    ~Release() {
      {
        std::lock_guard lock(g_cancel_mutex);
        g_cancel.reset();
      }
      g_installing = false;
    }
  } release;
  const CancelScope scope(flag);
  if (auto refusal = install_refusal(executable)) return update_error_result(*refusal, "");
  const UpdaterConfig config = updater_config();
  // Parsed before any request, so a build without a usable key fails without touching the network.
  auto key = parse_minisign_public_key_base64(config.pubkey_base64);
  if (!key) return generic(key.error().message());
  auto offer = ask_for_offer(config.running_version);
  if (auto* answer = std::get_if<nlohmann::json>(&offer)) return *answer;
  return install_offer(std::get<Offer>(offer), *key, config.running_version, executable->parent_path());
}

bool cancel_update_install() {
  std::lock_guard lock(g_cancel_mutex);
  if (!g_cancel) return false;
  // True means that the flag was set, not that the install stops; once the swap has begun it runs
  // to its end.
  g_cancel->cancel();
  return true;
}

bool installed_from_package() {
  const auto executable = platform::current_executable();
  // A readable manifest of any kind counts, so this also holds for installs that install_refusal
  // turns down.
  return executable && read_package_manifest(executable->parent_path()).ok();
}

std::string bundled_changelog() {
  if (const auto executable = platform::current_executable()) {
    // The file beside the program is preferred; if it is missing, unreadable or over 4 MiB, the
    // text from the updater configuration is used.
    if (auto text = read_bounded_regular_file(executable->parent_path() / "CHANGELOG.md", 4 << 20)) return *text;
  }
  return updater_config().bundled_changelog;
}

}  // namespace pixtrove
