/*
 * Round-trips archives through the writer and the reader, using real files in a temporary folder
 * that each test makes for itself. Writer tests call create, then add_bytes or add_file, then
 * finish, and most of them open the result with the reader to compare contents. Reader tests build
 * their archives with raw_zip from RawEntry values instead, so a CRC, size, flag or method can be
 * falsified before the bytes reach the disk. read_whole turns the outcome of a read into a string,
 * so one comparison covers content, a missing entry and an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/services/backup/backup_test_support.h"
#include "services/backup/backup_zip_reader.h"
#include "services/backup/backup_zip_writer.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using backup_test::entry;
using backup_test::raw_zip;
using backup_test::RawEntry;
using testing::TempDir;

// A null from find becomes "<missing>", a failed read becomes "<error: " plus its message. Tests
// match on that exact prefix, so changing the wording here breaks them. The 1 << 30 passed along
// is far above the largest content used here, 3 MiB.
std::string read_whole(ZipArchiveReader& reader, const char* name) {
  const ZipEntryInfo* e = reader.find(name);
  if (!e) return "<missing>";
  auto data = reader.read_entry_whole(*e, 1 << 30);
  return data ? *data : "<error: " + data.error().message() + ">";
}

TEST(ZipArchive, WritesDeflatedEntriesFromBytesAndFilesAndReadsThemBack) {
  TempDir dir;
  const std::string big(3 << 20, 'x');  // larger than one chunk
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes it. A
  // named one could still hold buffered bytes when add_file opens the file.
  std::ofstream(dir.path() / "big.bin", std::ios::binary) << big;
  const fs::path out = dir.path() / "out.zip";
  {
    // The writer gets a block of its own, so it is gone before the reader opens the finished
    // archive.
    auto writer = ZipArchiveWriter::create(out);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_bytes("a.json", "{}"));
    ASSERT_TRUE(writer->add_file("captures/big.bin", dir.path() / "big.bin"));
    ASSERT_TRUE(writer->finish());
  }
  auto reader = ZipArchiveReader::open(out);
  ASSERT_TRUE(reader) << reader.error().message();
  // This must stop the test on a mismatch, since the next lines index entries 0 and 1. They also
  // rely on entries coming back in the order they were added.
  ASSERT_EQ(reader->entries().size(), 2u);
  EXPECT_EQ(reader->entries()[0].name, "a.json");
  EXPECT_EQ(reader->entries()[1].method, ZIP_CM_DEFLATE);
  // One repeated letter deflates extremely well: the bound is 3,145,728 / 100 = 31,457 bytes,
  // which an entry merely stored would far exceed.
  EXPECT_LT(reader->entries()[1].compressed_size, big.size() / 100);
  EXPECT_EQ(read_whole(*reader, "a.json"), "{}");
  EXPECT_EQ(read_whole(*reader, "captures/big.bin"), big);
}

TEST(ZipArchive, AFailedWriteKeepsTheEarlierFile) {
  TempDir dir;
  const fs::path out = dir.path() / "out.zip";
  std::ofstream(out) << "earlier";
  std::ofstream(dir.path() / "shrinks") << std::string(100'000, 's');
  {
    auto writer = ZipArchiveWriter::create(out);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_bytes("a", "1"));
    ASSERT_TRUE(writer->add_file("b", dir.path() / "shrinks"));
    // The cut has to fall between add_file and finish. Adding has already succeeded with 100,000
    // bytes, so finish is the step that meets the 10 left and must report it.
    fs::resize_file(dir.path() / "shrinks", 10);  // shorter than when it was added
    const Status finished = writer->finish();
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().message().find("shorter"), std::string::npos) << finished.error().message();
  }
  // Checked after the writer's block has ended, so whatever its destructor does to the folder is
  // covered too.
  EXPECT_EQ(testing::read_all(out), "earlier");
  // The two are out.zip and shrinks.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no temporary left
  EXPECT_FALSE(ZipArchiveWriter::create(dir.path()));  // a folder is no archive
}

// Archives hold paths, host names and logs: private to the user whether the name
// is new or an earlier, readable file is replaced.
TEST(ZipArchive, TheArchiveIsPrivateNewOrReplacing) {
  TempDir dir;
  const fs::path fresh = dir.path() / "fresh.zip";
  const fs::path earlier = dir.path() / "earlier.zip";
  std::ofstream(earlier) << "earlier";
  // Starts the old file readable by everyone, so the check for 0600 below fails if the new archive
  // takes over the mode of the file it replaces.
  fs::permissions(earlier, fs::perms(0644));
  for (const fs::path& out : {fresh, earlier}) {
    auto writer = ZipArchiveWriter::create(out);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_bytes("a.json", "{}"));
    ASSERT_TRUE(writer->finish());
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // st_mode also carries the file type bits; the mask leaves just the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << out;
    auto reader = ZipArchiveReader::open(out);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(read_whole(*reader, "a.json"), "{}");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no temporary left
}

// Each file is opened when added: one that cannot be is refused then, and the
// archive of the others is whole.
TEST(ZipArchive, AFileThatCannotBeReadIsRefusedWhenAddedAndTheRestIsWritten) {
  TempDir dir;
  std::ofstream(dir.path() / "good.log") << "good";
  std::ofstream(dir.path() / "locked.log") << "locked";
  fs::permissions(dir.path() / "locked.log", fs::perms::none);
  fs::create_symlink("/etc/hostname", dir.path() / "link.log");
  // Nothing opens the other end of this pipe, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.log");
  const fs::path out = dir.path() / "out.zip";
  auto writer = ZipArchiveWriter::create(out);
  ASSERT_TRUE(writer);
  std::vector<std::string> refused;
  for (const char* name : {"good.log", "locked.log", "link.log", "fifo.log", "folder.log", "missing.log"}) {
    if (!writer->add_file(name, dir.path() / name)) refused.emplace_back(name);
  }
  // The vectors are compared in order, so this list follows the loop above. locked.log is tried
  // right after good.log, which is why it goes in at the front when it is expected.
  std::vector<std::string> expected = {"link.log", "fifo.log", "folder.log", "missing.log"};
  // The owner's missing read permission does not hold back root.
  if (::geteuid() != 0) expected.insert(expected.begin(), "locked.log");
  EXPECT_EQ(refused, expected);
  ASSERT_TRUE(writer->finish());
  auto reader = ZipArchiveReader::open(out);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(read_whole(*reader, "good.log"), "good");
  // For root, locked.log opens like any other file and becomes the second entry.
  EXPECT_EQ(reader->entries().size(), ::geteuid() != 0 ? 1u : 2u);
}

// A capture is archived only as the very file that was judged: another file given
// its name since, or its folder swapped for a link to elsewhere, is refused.
TEST(ZipArchive, AJudgedFileIsTakenOnlyAsTheFileThatWasJudged) {
  TempDir dir;
  // Takes the identity of a file at this moment: its path with links resolved, its device and its
  // inode. It must run before the swaps below. lstat describes the name itself rather than a
  // link's target. The check is an EXPECT because a fatal ASSERT returns without a value, which a
  // lambda with a result cannot do.
  const auto judge = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    return ZipArchiveWriter::JudgedFile{fs::canonical(file), st.st_dev, st.st_ino};
  };
  fs::create_directories(dir.path() / "shots");
  fs::create_directories(dir.path() / "kept");
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "kept/same.png") << "capture";
  std::ofstream(dir.path() / "shots/replaced.png") << "capture";
  std::ofstream(dir.path() / "shots/moved.png") << "capture";
  const auto same = judge(dir.path() / "kept/same.png");
  const auto replaced = judge(dir.path() / "shots/replaced.png");
  const auto moved = judge(dir.path() / "shots/moved.png");
  // Another file takes the judged one's name.
  std::ofstream(dir.path() / "user.png") << "the user's own";
  // user.png was created while the judged file still existed, so the two cannot share an inode
  // number. After the rename the path is the same as judged but the inode is not.
  fs::rename(dir.path() / "user.png", dir.path() / "shots/replaced.png");
  // The folder goes elsewhere and a link takes its place, the same files in it.
  fs::rename(dir.path() / "shots", dir.path() / "elsewhere/shots");
  // A rename keeps device and inode, so shots/moved.png still leads to exactly the file that was
  // judged. Only the way to it has changed, and a check of the inode alone would accept it.
  fs::create_directory_symlink(dir.path() / "elsewhere/shots", dir.path() / "shots");
  auto writer = ZipArchiveWriter::create(dir.path() / "out.zip");
  ASSERT_TRUE(writer);
  // A null refusal means the file must be accepted. shots/replaced.png now lies behind the link as
  // well, yet the expected message is about the replacement, so that is the reason reported when
  // both apply. The reference member is bound to the locals above, which outlive the array.
  const struct {
    const char* name;
    const ZipArchiveWriter::JudgedFile& judged;
    const char* refusal;
  } cases[] = {
      {"kept/same.png", same, nullptr},
      {"shots/replaced.png", replaced, "replaced since it was judged"},
      {"shots/moved.png", moved, "reached through a symbolic link"},
  };
  for (const auto& c : cases) {
    const auto added = writer->add_file(c.name, dir.path() / c.name, c.judged);
    if (!c.refusal) {
      EXPECT_TRUE(added) << c.name << ": " << added.error().message();
    } else {
      ASSERT_FALSE(added) << c.name;
      EXPECT_NE(added.error().message().find(c.refusal), std::string::npos) << added.error().message();
    }
  }
}

// A file written to after it was added is archived as it was then (a log that
// goes on growing), and more files than the descriptors held at once still go in.
TEST(ZipArchive, HoldsTheBytesAFileHadWhenAddedForManyFiles) {
  TempDir dir;
  const fs::path out = dir.path() / "out.zip";
  auto writer = ZipArchiveWriter::create(out);
  ASSERT_TRUE(writer);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir.path() / ("f" + std::to_string(i));
    std::ofstream(file) << "content " << i;
    ASSERT_TRUE(writer->add_file("f" + std::to_string(i), file));
    // Appending leaves the first bytes alone and only lengthens the file: "content 7" becomes
    // "content 7 grown", of which the archive must hold the first nine bytes.
    std::ofstream(file, std::ios::app) << " grown";
  }
  ASSERT_TRUE(writer->finish());
  auto reader = ZipArchiveReader::open(out);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->entries().size(), static_cast<std::size_t>(kFiles));
  // Samples the first and last file and both sides of the step from 255 to 256.
  for (int i : {0, 255, 256, kFiles - 1}) {
    EXPECT_EQ(read_whole(*reader, ("f" + std::to_string(i)).c_str()), "content " + std::to_string(i)) << i;
  }
}

TEST(ZipArchive, DecodesEveryReadableMethodAndChecksItsCrc) {
  TempDir dir;
  // The differing end makes a decoder that stops early, or fills in the run without reading on,
  // fail the comparison.
  const std::string plain = std::string(200'000, 'a') + "tail";
  for (std::uint16_t method : {0, 8, 93, 95}) {
    const fs::path path = dir.path() / ("m" + std::to_string(method) + ".zip");
    std::ofstream(path, std::ios::binary) << raw_zip({entry("f", plain, method)});
    auto reader = ZipArchiveReader::open(path);
    ASSERT_TRUE(reader) << method;
    EXPECT_EQ(read_whole(*reader, "f"), plain) << "method " << method;

    RawEntry bad = entry("f", plain, method);
    // Flipping one bit guarantees a CRC that differs from the right one while the data stays
    // intact. The archive still opens; the mismatch shows when the entry is read.
    bad.crc ^= 1;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << raw_zip({bad});
    auto bad_reader = ZipArchiveReader::open(path);
    ASSERT_TRUE(bad_reader);
    EXPECT_NE(read_whole(*bad_reader, "f").find("<error: IO error: "), std::string::npos) << "method " << method;
  }
}

TEST(ZipArchive, RefusesLyingSizesEncryptionUnknownMethodsAndTooManyEntries) {
  TempDir dir;
  const std::string plain(100'000, 'z');
  RawEntry longer = entry("longer", plain, 95);
  longer.size = 10;  // says 10 bytes, holds 100 000
  RawEntry shorter = entry("shorter", plain, 93);
  // The opposite lie: 100,000 bytes of content under a declared 200,000, so the data runs out
  // before the promised size.
  shorter.size = 200'000;
  RawEntry encrypted = entry("encrypted", "secret");
  // Bit 0 of a zip entry's flags marks it as encrypted. The content stays plain, so the refusal
  // has to come from the flag.
  encrypted.flags |= 1;
  RawEntry unknown = entry("unknown", "data");
  unknown.method = 98;
  const fs::path path = dir.path() / "bad.zip";
  std::ofstream(path, std::ios::binary) << raw_zip({longer, shorter, encrypted, unknown});
  auto reader = ZipArchiveReader::open(path);
  // Four bad entries do not stop the archive from opening. The refusal comes for each entry when
  // it is read.
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(reader->entries()[2].encrypted);
  for (const char* name : {"longer", "shorter", "encrypted", "unknown"}) {
    // rfind with position 0 matches only at the start, so "<missing>" or returned content fails
    // here.
    EXPECT_EQ(read_whole(*reader, name).rfind("<error: IO error: ", 0), 0u) << name;
  }

  // The entry count is checked before any entry is read.
  const fs::path many = dir.path() / "many.zip";
  int code = 0;
  zip_t* archive = zip_open(many.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // The <= makes kZipMaxEntries + 1 entries, the smallest count over the limit. Numbered names
  // keep them distinct, because libzip refuses to add a second entry under a name already present.
  for (std::size_t i = 0; i <= kZipMaxEntries; ++i) {
    zip_file_add(archive, std::to_string(i).c_str(), zip_source_buffer(archive, "", 0, 0), 0);
  }
  // libzip writes the archive out on close, so the file is not there to open before this.
  ASSERT_EQ(zip_close(archive), 0);
  EXPECT_FALSE(ZipArchiveReader::open(many));
}

TEST(ZipArchive, ReportsLinksAndRawNamesAndRefusesWhatIsNoArchive) {
  TempDir dir;
  RawEntry link = entry("captures/link.png", "/etc/passwd");
  // The upper 16 bits of the external attributes hold the Unix mode, and its type bits make this
  // entry a link. Its content, the path, is then the link's target.
  link.external = (S_IFLNK | 0777u) << 16;
  RawEntry latin = entry(std::string("captures/caf\xe9.png"), "x");
  // With no flags set, nothing declares the name to be UTF-8, and the lone byte e9 before the dot
  // is not valid UTF-8 either.
  latin.flags = 0;
  const fs::path path = dir.path() / "links.zip";
  std::ofstream(path, std::ios::binary) << raw_zip({link, latin, entry("d", "1"), entry("d", "2")});
  auto reader = ZipArchiveReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(reader->entries()[0].symlink);
  EXPECT_FALSE(reader->entries()[1].name_is_utf8);
  // The name must come back byte for byte; a conversion to UTF-8 would turn the one byte into two
  // or more.
  EXPECT_EQ(reader->entries()[1].name, std::string("captures/caf\xe9.png"));
  // Both entries named "d" are counted: duplicates neither merge nor keep the archive from
  // opening.
  EXPECT_EQ(reader->entries().size(), 4u);

  std::ofstream(dir.path() / "text.zip") << "not a zip";
  const auto not_zip = ZipArchiveReader::open(dir.path() / "text.zip");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().message(), "Not a zip archive");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.zip").c_str(), 0600), 0);
  EXPECT_FALSE(ZipArchiveReader::open(dir.path() / "fifo.zip"));  // returns, never blocks
}

}  // namespace
}  // namespace pixtrove
