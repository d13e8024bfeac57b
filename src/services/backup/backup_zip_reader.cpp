/*
 * Listing and reading are two separate steps here: opening an archive checks the file and copies
 * each entry's directory record into memory, and reading an entry later goes back to the open
 * libzip archive by the index in that record. The bytes pass from a libzip file handle through one
 * of three decode loops into a checking sink, which forwards them to the caller's sink. Errors
 * travel back the same way as a status, and the first one ends the loop. The total size and CRC
 * can be judged only after the last byte, so a caller may already hold chunks of an entry that
 * then fails.
 */
#include "services/backup/backup_zip_reader.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/utf8.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// Serves failures where no archive exists to ask for its message. The text is copied into a string
// before the error is finalised, since libzip owns the original.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Steps by each character's own length and stops at the first invalid one; an empty name counts as
// valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

// Counts and checks what a decoder hands on: never more than declared, and at the
// end exactly the declared size with the declared CRC.
class CheckedSink {
 public:
  CheckedSink(const ZipEntryInfo& entry, const ZipArchiveReader::ChunkSink& sink) : entry_(entry), sink_(sink) {}
  Status put(const char* data, std::size_t n) {
    if (n == 0) return Status::success();
    // done_ never exceeds the declared size, so the subtraction cannot wrap, as a sum done_ + n
    // could. With size 10 and done_ 8, a piece of 3 is over the remaining 2 and is refused before
    // the caller's sink sees it.
    if (n > entry_.size - done_) return AppError::io(name() + ": holds more data than its declared size");
    done_ += n;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n);
    return sink_(std::string_view(data, n));
  }
  // Meaningful only after a decoder has succeeded. The size is compared first, so truncated data
  // is reported as short and not as a CRC error.
  Status finish() const {
    if (done_ != entry_.size) return AppError::io(name() + ": holds less data than its declared size");
    if (crc_ != entry_.crc) return AppError::io(name() + ": CRC error");
    return Status::success();
  }

 private:
  std::string name() const { return utf8_lossy(entry_.name); }
  // Both references are borrowed: the entry and the caller's sink must outlive this object.
  const ZipEntryInfo& entry_;
  const ZipArchiveReader::ChunkSink& sink_;
  std::uint64_t done_ = 0;
  uLong crc_ = crc32_z(0L, Z_NULL, 0);
};

class ZipFile {
 public:
  // A failed open leaves a null handle, so get() must be tested before the first read.
  ZipFile(zip_t* archive, std::uint64_t index, zip_flags_t flags) : file_(zip_fopen_index(archive, index, flags)) {}
  ~ZipFile() {
    if (file_) zip_fclose(file_);
  }
  zip_file_t* get() const { return file_; }
  // A read that fails is libzip's text (a CRC failure among them) as an input/output error.
  Result<std::size_t> read(char* buffer, std::size_t n) {
    const zip_int64_t got = zip_fread(file_, buffer, n);
    if (got < 0) return AppError::io(zip_error_strerror(zip_file_get_error(file_)));
    return static_cast<std::size_t>(got);
  }

 private:
  zip_file_t* file_;
};

Status decode_xz(ZipFile& raw, CheckedSink& out) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // LZMA_CONCATENATED decodes several XZ streams in a row as one. In this mode LZMA_STREAM_END
  // comes only once LZMA_FINISH has told the decoder that no more input follows.
  if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    return AppError::io("XZ decoder could not start");
  }
  std::vector<char> in(kChunk), buffer(kChunk);
  Status status;
  bool input_done = false;
  lzma_ret ret = LZMA_OK;
  while (status.ok() && ret != LZMA_STREAM_END) {
    // The decoder's next_in points into this buffer, so it is refilled only when every byte has
    // been consumed.
    if (stream.avail_in == 0 && !input_done) {
      auto got = raw.read(in.data(), in.size());
      if (!got) { status = got.error(); break; }
      input_done = *got == 0;
      stream.next_in = reinterpret_cast<const uint8_t*>(in.data());
      stream.avail_in = *got;
    }
    stream.next_out = reinterpret_cast<uint8_t*>(buffer.data());
    stream.avail_out = buffer.size();
    ret = lzma_code(&stream, input_done ? LZMA_FINISH : LZMA_RUN);
    // Truncated input ends here too: with LZMA_FINISH and no further progress possible, liblzma
    // returns LZMA_BUF_ERROR, so the loop cannot spin forever.
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      status = AppError::io("XZ data is damaged");
      break;
    }
    // Runs before the loop tests for LZMA_STREAM_END, so the bytes produced by the last call are
    // still delivered. A call that produced nothing passes 0 bytes, which put() accepts.
    status = out.put(buffer.data(), buffer.size() - stream.avail_out);
  }
  lzma_end(&stream);
  return status;
}

Status decode_zstd(ZipFile& raw, CheckedSink& out) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (!context) return AppError::io("Zstandard decoder could not start");
  // A frame may not ask for a window larger than this (a memory bound).
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 27);
  std::vector<char> in(kChunk), buffer(kChunk);
  Status status;
  // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed. Starting at 1 makes
  // an entry without any compressed bytes an error.
  std::size_t pending = 1;  // not at a frame's end
  while (status.ok()) {
    auto got = raw.read(in.data(), in.size());
    if (!got) { status = got.error(); break; }
    if (*got == 0) {
      if (pending != 0) status = AppError::io("Zstandard data ends early");
      break;
    }
    ZSTD_inBuffer input{in.data(), *got, 0};
    // One input chunk can expand to many output buffers, so the decoder is called until input.pos
    // reaches the chunk's end. After a finished frame the next call starts on the following one.
    while (status.ok() && input.pos < input.size) {
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      pending = ZSTD_decompressStream(context, &output, &input);
      if (ZSTD_isError(pending)) {
        status = AppError::io(std::string("Zstandard data is damaged: ") + ZSTD_getErrorName(pending));
        break;
      }
      status = out.put(buffer.data(), output.pos);
    }
  }
  // Output still held in the decoder after the last input.
  while (status.ok() && pending != 0) {
    ZSTD_inBuffer input{nullptr, 0, 0};
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    pending = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(pending) || output.pos == 0) {
      status = AppError::io("Zstandard data ends early");
      break;
    }
    status = out.put(buffer.data(), output.pos);
  }
  ZSTD_freeDCtx(context);
  return status;
}

// For methods libzip decompresses itself; a read of 0 bytes is the end, and an error from the sink
// is returned unchanged.
Status copy_decoded(ZipFile& file, CheckedSink& out) {
  std::vector<char> buffer(kChunk);
  while (true) {
    auto got = file.read(buffer.data(), buffer.size());
    if (!got) return got.error();
    if (*got == 0) return Status::success();
    if (auto put = out.put(buffer.data(), *got); !put) return put;
  }
}

}  // namespace

// Owns the libzip handle. zip_discard closes it without writing anything back.
struct ZipArchiveReader::State {
  zip_t* archive = nullptr;
  std::vector<ZipEntryInfo> entries;
  ~State() {
    if (archive) zip_discard(archive);
  }
};

bool zip_method_readable(std::uint16_t method) {
  // Bzip2 is an optional part of libzip, so the library is asked at run time; the 0 asks about
  // decompression.
  return method == kZipMethodXz || method == kZipMethodZstd || method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE ||
         (method == ZIP_CM_BZIP2 && zip_compression_method_supported(ZIP_CM_BZIP2, 0));
}

ZipArchiveReader::ZipArchiveReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete State.
ZipArchiveReader::ZipArchiveReader(ZipArchiveReader&&) noexcept = default;
ZipArchiveReader& ZipArchiveReader::operator=(ZipArchiveReader&&) noexcept = default;
ZipArchiveReader::~ZipArchiveReader() = default;

Result<ZipArchiveReader> ZipArchiveReader::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return AppError::from_errno(errno);
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the file examined is the very one that
  // is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return AppError::io(path_to_text(path) + ": not a regular file");
  }
  int code = 0;
  // On success libzip takes over the descriptor, so it is closed by hand only in the failure
  // branch below.
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!archive) {
    ::close(fd);
    // libzip says "inconsistent" for an encrypted entry without its encryption
    // record and for headers that disagree, which are the causes to name.
    if (code == ZIP_ER_INCONS) {
      return AppError::other("The archive cannot be read: an entry is encrypted in a way we cannot read or its "
                             "headers disagree (" + zip_code_text(code) + ")");
    }
    return AppError::other(zip_code_text(code));
  }
  auto state = std::make_unique<State>();
  // Handed over before the remaining checks, so every early return below discards the archive.
  state->archive = archive;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // Tested before the reserve, so the count an archive claims cannot force a huge allocation.
  // Exactly kZipMaxEntries entries still pass.
  if (count < 0 || static_cast<std::uint64_t>(count) > kZipMaxEntries) {
    return AppError::other("The archive holds more than " + std::to_string(kZipMaxEntries) + " entries");
  }
  state->entries.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t zs;
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &zs) != 0) return AppError::other(zip_strerror(archive));
    ZipEntryInfo entry;
    entry.index = index;
    entry.name = zs.name ? zs.name : "";
    entry.name_is_utf8 = valid_utf8(entry.name);
    entry.size = zs.size;
    entry.compressed_size = zs.comp_size;
    entry.crc = zs.crc;
    entry.method = zs.comp_method;
    // encryption_method has a meaning only when its bit in zs.valid is set.
    entry.encrypted = (zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // Entries made on Unix keep the file mode in the upper 16 bits: 0xA1FF0000 shifted gives
      // 0xA1FF, octal 120777, whose type bits 120000 mean a symbolic link.
      entry.symlink = ((attributes >> 16) & S_IFMT) == S_IFLNK;
    }
    state->entries.push_back(std::move(entry));
  }
  return ZipArchiveReader(std::move(state));
}

const std::vector<ZipEntryInfo>& ZipArchiveReader::entries() const { return state_->entries; }

// Compares stored bytes without any conversion. The pointer leads into the reader's own list, so
// it lasts no longer than that list; null means no match.
const ZipEntryInfo* ZipArchiveReader::find(std::string_view name) const {
  for (const auto& entry : state_->entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

Status ZipArchiveReader::read_entry(const ZipEntryInfo& entry, const ChunkSink& sink) {
  const std::string name = utf8_lossy(entry.name);
  if (entry.encrypted) return AppError::io(name + ": encrypted entries are not supported");
  if (!zip_method_readable(entry.method)) {
    return AppError::io(name + ": compression method " + std::to_string(entry.method) + " is not supported");
  }
  // ZIP_FL_COMPRESSED makes libzip hand out the stored bytes undecoded, so for these two methods
  // the size and CRC checks rest on CheckedSink.
  const bool raw = entry.method == kZipMethodXz || entry.method == kZipMethodZstd;
  ZipFile file(state_->archive, entry.index, raw ? ZIP_FL_COMPRESSED : 0);
  if (!file.get()) return AppError::io(name + ": " + zip_strerror(state_->archive));
  CheckedSink out(entry, sink);
  Status status = entry.method == kZipMethodXz     ? decode_xz(file, out)
                  : entry.method == kZipMethodZstd ? decode_zstd(file, out)
                                                   : copy_decoded(file, out);
  if (!status) return status;
  return out.finish();
}

Result<std::string> ZipArchiveReader::read_entry_whole(const ZipEntryInfo& entry, std::uint64_t max_bytes) {
  // Checking the declared size is enough, because read_entry stops at the first byte beyond it. It
  // also bounds the reserve below: with max_bytes 1000, an entry declaring 800 reserves 800 and
  // fails if it decodes to 801.
  if (entry.size > max_bytes) return AppError::io(utf8_lossy(entry.name) + ": larger than allowed");
  std::string data;
  data.reserve(static_cast<std::size_t>(entry.size));
  auto status = read_entry(entry, [&](std::string_view chunk) {
    data.append(chunk);
    return Status::success();
  });
  if (!status) return status.error();
  return data;
}

}  // namespace pixtrove
