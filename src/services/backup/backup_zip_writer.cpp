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

#include "core/utf8.h"

namespace pixtrove {
namespace fs = std::filesystem;

struct ZipArchiveWriter::State {
  zip_t* archive = nullptr;
  // The first read failure of a file, reported instead of libzip's own text.
  std::mutex io_mutex;
  std::string io_error;

  void note_io_error(std::string text) {
    std::lock_guard lock(io_mutex);
    if (io_error.empty()) io_error = std::move(text);
  }
  ~State() {
    if (archive) zip_discard(archive);
  }
};

namespace {

std::string zip_message(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text ? text : "ZIP error";
}

// One file read in chunks when libzip writes its entry.
struct FileSource {
  fs::path path;
  ZipArchiveWriter::State* owner = nullptr;
  std::optional<fs::path> real_path;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  zip_error_t error{};

  zip_int64_t fail(int zip_code, int err, const std::string& what) {
    zip_error_set(&error, zip_code, err);
    owner->note_io_error(path_to_text(path) + ": " + what);
    return -1;
  }

  zip_int64_t open_file() {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(ZIP_ER_OPEN, errno, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ZIP_ER_OPEN, errno, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(ZIP_ER_OPEN, 0, "not a regular file");
    // A folder on the way swapped for a link since the file was chosen leads elsewhere.
    if (real_path) {
      std::error_code ec;
      const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      if (ec || real != *real_path) return fail(ZIP_ER_OPEN, 0, "reached through a symbolic link");
    }
    if (static_cast<std::uint64_t>(st.st_size) > kZipEntryMaxBytes) {
      return fail(ZIP_ER_OPEN, 0, "larger than a ZIP entry can hold (4 GiB - 1 bytes)");
    }
    size = static_cast<std::uint64_t>(st.st_size);
    done = 0;
    return 0;
  }

  // The size taken at opening is what the entry holds: a file that grows meanwhile
  // is cut there, one that shrinks is an error.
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
    if (fd >= 0) ::close(fd);
    fd = -1;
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
      st->valid |= ZIP_STAT_MTIME;
      struct stat file {};
      if (::lstat(source->path.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
        st->size = static_cast<zip_uint64_t>(file.st_size);
        st->valid |= ZIP_STAT_SIZE;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
      source->close_file();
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
  int code = 0;
  zip_t* archive = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return AppError::io(text);
  }
  auto state = std::make_unique<State>();
  state->archive = archive;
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

Status ZipArchiveWriter::add_file(std::string_view name, const fs::path& file, const std::optional<fs::path>& real_path) {
  auto* context = new FileSource{file, state_.get(), real_path};
  zip_error_init(&context->error);
  zip_source_t* source = zip_source_function(state_->archive, file_source_callback, context);
  if (!source) {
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
  return Status::success();
}

}  // namespace pixtrove
