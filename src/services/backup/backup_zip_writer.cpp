#include "services/backup/backup_zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/random_id.h"
#include "core/utf8.h"

namespace pixtrove {
namespace fs = std::filesystem;

struct ZipArchiveWriter::State {
  zip_t* archive = nullptr;
  // The archive is written under a private name beside the destination (0600 from
  // its creation: an archive holds paths and logs) and takes its name when complete.
  fs::path staging;
  fs::path destination;
  // The first read failure of a file, reported instead of libzip's own text.
  std::mutex io_mutex;
  std::string io_error;
  int held_files = 0;

  void note_io_error(std::string text) {
    std::lock_guard lock(io_mutex);
    if (io_error.empty()) io_error = std::move(text);
  }
  ~State() {
    if (archive) zip_discard(archive);
    if (!staging.empty()) ::unlink(staging.c_str());
  }
};

namespace {

std::string zip_message(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text ? text : "ZIP error";
}

// Files stay open from their adding to the archive's writing, up to this many per
// archive; past it a file is opened again when written and must still be the one
// that was checked, so a large backup never runs out of descriptors.
constexpr int kMaxHeldFiles = 256;

// A regular file checked when added (readable, no link, small enough for an entry)
// and read in chunks when libzip writes its entry. The entry holds the bytes it had
// when added: a file that grows meanwhile is cut there, one that shrinks is an error.
struct FileSource {
  fs::path path;
  ZipArchiveWriter::State* owner = nullptr;
  int fd = -1;
  bool held = false;  // the descriptor opened at adding, kept until the source is freed
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  zip_error_t error{};

  zip_int64_t fail(int zip_code, int err, const std::string& what) {
    zip_error_set(&error, zip_code, err);
    owner->note_io_error(path_to_text(path) + ": " + what);
    return -1;
  }

  zip_int64_t open_file() {
    if (fd < 0) {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return fail(ZIP_ER_OPEN, errno, std::strerror(errno));
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail(ZIP_ER_OPEN, errno, std::strerror(errno));
      if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) {
        return fail(ZIP_ER_OPEN, 0, "replaced after it was added");
      }
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail(ZIP_ER_OPEN, errno, std::strerror(errno));
    done = 0;
    return 0;
  }

  zip_int64_t read_file(void* data, zip_uint64_t len) {
    const std::uint64_t want = std::min<std::uint64_t>(len, size - done);
    if (want == 0) return 0;
    ssize_t n;
    do {
      n = ::read(fd, data, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(ZIP_ER_READ, errno, std::strerror(errno));
    if (n == 0) return fail(ZIP_ER_READ, 0, "the file became shorter while it was archived");
    done += static_cast<std::uint64_t>(n);
    return n;
  }

  void close_file() {
    if (held || fd < 0) return;
    ::close(fd);
    fd = -1;
  }

  void release() {
    if (fd >= 0) ::close(fd);
    if (held) --owner->held_files;
    fd = -1;
    held = false;
  }
};

zip_int64_t file_source_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* source = static_cast<FileSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: return source->open_file();
    case ZIP_SOURCE_READ: return source->read_file(data, len);
    case ZIP_SOURCE_CLOSE: source->close_file(); return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->mtime = std::time(nullptr);
      st->size = source->size;
      st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      source->release();
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

ZipArchiveWriter::ZipArchiveWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchiveWriter::ZipArchiveWriter(ZipArchiveWriter&&) noexcept = default;
ZipArchiveWriter& ZipArchiveWriter::operator=(ZipArchiveWriter&&) noexcept = default;
ZipArchiveWriter::~ZipArchiveWriter() = default;

Result<ZipArchiveWriter> ZipArchiveWriter::create(const fs::path& destination) {
  // A folder or special file at the path is refused before anything is written.
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return AppError::io(path_to_text(destination) + ": not a regular file");
  }
  auto state = std::make_unique<State>();
  state->destination = destination;
  state->staging = destination.parent_path() / ("." + destination.filename().string() + "." + random_uuid_v4());
  // libzip keeps the mode of the file it replaces, so an empty private file there
  // makes the whole archive private.
  const int fd = ::open(state->staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string text = path_to_text(destination) + ": " + std::strerror(errno);
    state->staging.clear();
    return AppError::io(text);
  }
  ::close(fd);
  int code = 0;
  state->archive = zip_open(state->staging.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!state->archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return AppError::io(text);
  }
  return ZipArchiveWriter(std::move(state));
}

namespace {

Status add_source(zip_t* archive, std::string_view name, zip_source_t* source) {
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return AppError::other(zip_message(archive));
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
    return AppError::other(zip_message(archive));
  }
  return Status::success();
}

}  // namespace

Status ZipArchiveWriter::add_bytes(std::string_view name, std::string bytes) {
  void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
  if (!copy) return AppError::io(std::strerror(ENOMEM));
  std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* source = zip_source_buffer(state_->archive, copy, bytes.size(), 1);
  if (!source) {
    std::free(copy);
    return AppError::other(zip_message(state_->archive));
  }
  return add_source(state_->archive, name, source);
}

Status ZipArchiveWriter::add_file(std::string_view name, const fs::path& file, const std::optional<JudgedFile>& judged) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return AppError::io(path_to_text(file) + ": " + std::strerror(errno));
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) refused = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) refused = "not a regular file";
  else if (static_cast<std::uint64_t>(st.st_size) > kZipEntryMaxBytes) {
    refused = "larger than a ZIP entry can hold (4 GiB - 1 bytes)";
  } else if (judged) {
    // Another file given the judged one's name since is not what was judged; a folder
    // on the way swapped for a link since leads elsewhere.
    std::error_code ec;
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (st.st_dev != judged->device || st.st_ino != judged->inode) refused = "replaced since it was judged";
    else if (ec || real != judged->real_path) refused = "reached through a symbolic link";
  }
  if (!refused.empty()) {
    ::close(fd);
    return AppError::io(path_to_text(file) + ": " + refused);
  }
  auto* context = new FileSource{file, state_.get()};
  context->device = st.st_dev;
  context->inode = st.st_ino;
  context->size = static_cast<std::uint64_t>(st.st_size);
  if (state_->held_files < kMaxHeldFiles) {
    context->fd = fd;
    context->held = true;
    ++state_->held_files;
  } else {
    ::close(fd);
  }
  zip_error_init(&context->error);
  zip_source_t* source = zip_source_function(state_->archive, file_source_callback, context);
  if (!source) {
    context->release();
    delete context;
    return AppError::other(zip_message(state_->archive));
  }
  return add_source(state_->archive, name, source);
}

Status ZipArchiveWriter::finish() {
  if (!state_ || !state_->archive) return AppError::other("the archive is already finished");
  if (zip_close(state_->archive) != 0) {
    std::string text = zip_message(state_->archive);
    if (!state_->io_error.empty()) return AppError::io(state_->io_error);
    // Writing the archive itself failed (full disk, no access).
    return AppError::io(text);
  }
  state_->archive = nullptr;
  if (::rename(state_->staging.c_str(), state_->destination.c_str()) != 0) {
    return AppError::io(path_to_text(state_->destination) + ": " + std::strerror(errno));
  }
  state_->staging.clear();
  return Status::success();
}

}  // namespace pixtrove
