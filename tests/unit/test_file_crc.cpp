// Unit tests of one file's CRC (file_crc.h) and of the device probes
// (device_probe.h) of the native CRC module's engine, on real files in a
// temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "device_probe.h"
#include "file_crc.h"
#include "test_files.h"

namespace vesk_crc {
namespace {

using vesk::testing::Bytes;
using vesk::testing::RandomBytes;
using vesk::testing::TempDir;
using vesk::testing::WriteFile;

// Writes files of known bytes into a temporary directory, opens them with Open() and compares what
// the engine reports with zlib's CRC-32 of the same bytes. The whole-file tests hand crc_whole
// both the descriptor and the status taken at opening, so a file changed between the two steps
// shows which of them decides the result. The range tests call crc_range directly and keep the
// running CRC and the count themselves. Calls meant to run to their end share the constant stop
// flag below, which stays false.
const std::atomic<bool> kGoOn{false};

// zlib's CRC-32 of `length` bytes of `data` from `offset` on, continuing `crc`.
std::uint32_t ZlibCrc(const Bytes& data, std::size_t offset = 0, std::size_t length = SIZE_MAX,
                      std::uint32_t crc = 0) {
  // The default SIZE_MAX is cut to what is left after `offset`, so leaving the length out means up
  // to the end: offset 9000 of 10000 bytes covers 1000. `offset` must not exceed the size, or the
  // subtraction wraps round.
  length = std::min(length, data.size() - offset);
  // An empty vector may give a null pointer, for which zlib returns its initial value 0. That is
  // also the CRC of no bytes when `crc` is 0.
  return static_cast<std::uint32_t>(crc32(crc, data.data() + offset, static_cast<uInt>(length)));
}

// A file opened as the engine opens it.
struct Opened {
  Outcome outcome;
  FileDescriptor fd;
  // The file's status as of opening; crc_whole takes it as the state to measure the read against.
  struct stat st {};
};

// `flags` adds open flags such as O_NOFOLLOW. `directory` is the base for relative names and has
// no effect on the absolute paths most tests pass.
Opened Open(const std::string& path, int flags = 0, int directory = AT_FDCWD) {
  Opened opened;
  opened.outcome = open_regular_at(directory, path.c_str(), flags, opened.fd, opened.st);
  return opened;
}

// ---- crc_whole: sizes around the block and the chunk ----

struct SizeCase {
  std::size_t size;
  std::size_t bufsize;
};

class CrcWholeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CrcWholeSizes, EqualsZlibAndCountsEveryByte) {
  const auto [size, bufsize] = GetParam();
  TempDir dir;
  const Bytes data = RandomBytes(size, 1);
  WriteFile(dir.Path() / "f", data);
  Opened file = Open(dir.Path() / "f");
  ASSERT_EQ(file.outcome.kind, Outcome::Kind::Done);
  BlockBuffer buffer(bufsize);
  std::atomic<std::uint64_t> done{0};
  // The progress counter is optional, as the tests further down leave it out. Where it is given,
  // it must end at the exact file size, 0 for an empty file.
  const Outcome out = crc_whole(file.fd.Get(), file.st, buffer, kGoOn, &done);
  EXPECT_EQ(out.kind, Outcome::Kind::Done);
  EXPECT_EQ(out.crc, ZlibCrc(data));
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(done.load(), size);
  EXPECT_EQ(out.status.size, static_cast<std::int64_t>(size));
}

// Sizes one below, at and one above a block or chunk catch errors at the boundaries. Others leave
// a short last block: 3 * 131072 + 5 is three full blocks and 5 bytes, and 1000 bytes in blocks of
// 7 are 142 full ones and 6 bytes.
INSTANTIATE_TEST_SUITE_P(
    AroundBlocksAndChunks, CrcWholeSizes,
    ::testing::Values(SizeCase{0, 131072}, SizeCase{1, 131072}, SizeCase{131071, 131072},
                      SizeCase{131072, 131072}, SizeCase{131073, 131072},
                      SizeCase{3 * 131072 + 5, 131072}, SizeCase{0, 1}, SizeCase{1, 1},
                      SizeCase{37, 1}, SizeCase{1000, 7}, SizeCase{4096, 4096},
                      SizeCase{kChunkLength - 1, 4096}, SizeCase{kChunkLength, 4096},
                      SizeCase{kChunkLength + 1, 4096}, SizeCase{kChunkLength + 1, 100000},
                      SizeCase{2 * kChunkLength + 5, 131072}, SizeCase{2000000, 1 << 20}),
    [](const ::testing::TestParamInfo<SizeCase>& test) {
      // Test names must be unique within the suite, so both numbers are needed: kChunkLength + 1
      // occurs with two block sizes. A name reads like size1000_block7.
      return "size" + std::to_string(test.param.size) + "_block" +
             std::to_string(test.param.bufsize);
    });

// ---- crc_range: parts of a file ----

TEST(CrcRange, PartOfAFileInBlocksContinuesTheCrcGiven) {
  TempDir dir;
  const Bytes data = RandomBytes(10000, 2);
  WriteFile(dir.Path() / "f", data);
  Opened file = Open(dir.Path() / "f");
  ASSERT_EQ(file.outcome.kind, Outcome::Kind::Done);
  // 777 does not divide the lengths read below: 5000 bytes are six full blocks and 338 bytes, so
  // the last read must be cut to the length asked.
  BlockBuffer buffer(777);
  // The range tests make the buffer ready before crc_range uses it, while the crc_whole tests pass
  // theirs unprepared.
  ASSERT_TRUE(buffer.ready());

  std::uint32_t crc = 0;
  // Set anew by each call, not added up: it goes from 5000 to 4000 below. `crc`, in contrast, is
  // continued from the value passed in.
  std::uint64_t count = 0;
  EXPECT_EQ(crc_range(file.fd.Get(), 1000, 5000, false, data.size(), buffer, crc, count, kGoOn), 0);
  EXPECT_EQ(count, 5000u);
  EXPECT_EQ(crc, ZlibCrc(data, 1000, 5000));

  // From there on to the end, carrying the CRC of the bytes before.
  crc = ZlibCrc(data, 0, 6000);
  // With the fourth argument true the range runs to the end and the length of 0 does not limit it,
  // so bytes 6000 to 9999 are read.
  EXPECT_EQ(crc_range(file.fd.Get(), 6000, 0, true, data.size(), buffer, crc, count, kGoOn), 0);
  EXPECT_EQ(count, 4000u);
  EXPECT_EQ(crc, ZlibCrc(data));

  // A length past the end stops at the end.
  crc = 0;
  // 9000 + 5000 would end at 14000, past the 10000 bytes there are. The call still returns 0, so
  // only `count` tells that less was read.
  EXPECT_EQ(crc_range(file.fd.Get(), 9000, 5000, false, data.size(), buffer, crc, count, kGoOn), 0);
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(crc, ZlibCrc(data, 9000));
}

TEST(CrcRange, StopEndsTheReadingAfterABlock) {
  TempDir dir;
  WriteFile(dir.Path() / "f", RandomBytes(100000, 3));
  Opened file = Open(dir.Path() / "f");
  ASSERT_EQ(file.outcome.kind, Outcome::Kind::Done);
  BlockBuffer buffer(4096);
  ASSERT_TRUE(buffer.ready());
  const std::atomic<bool> stop{true};
  std::atomic<std::uint64_t> done{0};
  std::uint32_t crc = 0;
  std::uint64_t count = 0;
  // The flag is set before the call, yet one block is read: it takes effect after a block, not
  // before the first. The count and the progress counter both still cover that block.
  EXPECT_EQ(crc_range(file.fd.Get(), 0, 0, true, 100000, buffer, crc, count, stop, &done), ECANCELED);
  EXPECT_EQ(count, 4096u);
  EXPECT_EQ(done.load(), 4096u);
}

TEST(CrcRange, ReadErrorIsItsErrno) {
  TempDir dir;
  BlockBuffer buffer(4096);
  ASSERT_TRUE(buffer.ready());
  std::uint32_t crc = 0;
  std::uint64_t count = 0;
  // Opened directly, since open_regular_at refuses directories. Opening one for reading works on
  // Linux, and it is read() that fails with EISDIR.
  const FileDescriptor directory(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.IsOpen());
  EXPECT_EQ(crc_range(directory.Get(), 0, 0, true, 0, buffer, crc, count, kGoOn), EISDIR);
  EXPECT_EQ(count, 0u);
}

// ---- open_regular_at: what is opened and what is refused ----

TEST(OpenRegular, MissingOrUnreachableFilesFailWithTheirErrno) {
  TempDir dir;
  WriteFile(dir.Path() / "plain", Bytes{'x'});
  // The first pair is spelled out because the list's type is deduced from it; the braces after it
  // carry no type. A name of 300 characters is over Linux's limit of 255 for one path component.
  for (const auto& [name, error] : {std::pair<std::string, int>{"missing", ENOENT},
                                    {"plain/below", ENOTDIR},
                                    {std::string(300, 'n'), ENAMETOOLONG}}) {
    Opened file = Open(dir.Path() / name);
    EXPECT_EQ(file.outcome.kind, Outcome::Kind::Failed) << name;
    EXPECT_EQ(file.outcome.error, error) << name;
    EXPECT_FALSE(file.fd.IsOpen()) << name;
  }
}

TEST(OpenRegular, DirectoriesFifosAndDevicesAreRefusedUnread) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.Path() / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
  // The FIFO holds bytes from a writer that also reads: an open that read
  // them, or that waited for a writer, would show.
  const FileDescriptor fifo(::open((dir.Path() / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo.IsOpen());
  ASSERT_EQ(::write(fifo.Get(), "data", 4), 4);

  // These are NotRegular, unlike the Failed of a path that cannot be opened, but they still carry
  // an errno: EISDIR for the directory and ENXIO for the other two.
  for (const auto& [path, error] : {std::pair<std::string, int>{dir.Path() / "dir", EISDIR},
                                    {dir.Path() / "fifo", ENXIO},
                                    {"/dev/null", ENXIO}}) {
    Opened file = Open(path);
    EXPECT_EQ(file.outcome.kind, Outcome::Kind::NotRegular) << path;
    EXPECT_EQ(file.outcome.error, error) << path;
    EXPECT_FALSE(file.fd.IsOpen()) << path;
  }
  char left[8] = {};
  // The descriptor is non-blocking, so had the four bytes been taken already, this would fail with
  // EAGAIN rather than hang.
  EXPECT_EQ(::read(fifo.Get(), left, sizeof left), 4);
  EXPECT_EQ(std::string(left, 4), "data");
}

TEST(OpenRegular, NamesRelativeToADirectoryAndLinksOnlyWhenFollowed) {
  TempDir dir;
  WriteFile(dir.Path() / "target", Bytes{'a', 'b', 'c'});
  ASSERT_EQ(::symlink("target", (dir.Path() / "link").c_str()), 0);
  const FileDescriptor directory(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.IsOpen());

  EXPECT_EQ(Open("target", 0, directory.Get()).outcome.kind, Outcome::Kind::Done);
  Opened followed = Open("link", 0, directory.Get());
  EXPECT_EQ(followed.outcome.kind, Outcome::Kind::Done);
  // The status is the target's, 3 bytes. The link's own size would be 6, the length of the text
  // "target".
  EXPECT_EQ(followed.st.st_size, 3);
  Opened refused = Open("link", O_NOFOLLOW, directory.Get());
  EXPECT_EQ(refused.outcome.kind, Outcome::Kind::Failed);
  EXPECT_EQ(refused.outcome.error, ELOOP);
  EXPECT_FALSE(refused.fd.IsOpen());
}

TEST(OpenRegular, StatusIsTheOpenFilesWithMtimeInWholeSecondsRoundedDown) {
  TempDir dir;
  const std::string path = dir.Path() / "f";
  // The second time is -1500000000.5 s, which rounds down to -1500000001 where cutting the
  // fraction would give -1500000000. The third must not be rounded up.
  for (const timespec time : {timespec{1'000'000'000, 0}, timespec{-1'500'000'001, 500'000'000},
                              timespec{1'700'000'000, 999'999'999}}) {
    WriteFile(path, RandomBytes(2048, 4));
    const timespec times[2] = {time, time};
    // Set after the writing, which would otherwise replace the time with the current one.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    Opened file = Open(path);
    ASSERT_EQ(file.outcome.kind, Outcome::Kind::Done);
    BlockBuffer buffer(4096);
    const Outcome out = crc_whole(file.fd.Get(), file.st, buffer, kGoOn);
    EXPECT_EQ(out.status.size, 2048);
    EXPECT_EQ(out.status.mtime_seconds, static_cast<std::int64_t>(time.tv_sec));
    EXPECT_EQ(out.status.dev, st.st_dev);
    EXPECT_EQ(out.status.ino, st.st_ino);
  }
}

// ---- a file that changes while it is read ----

TEST(CrcWhole, FileCutShortAfterItWasOpenedShrank) {
  TempDir dir;
  const std::string path = dir.Path() / "f";
  WriteFile(path, RandomBytes(100000, 5));
  Opened file = Open(path);
  ASSERT_EQ(file.outcome.kind, Outcome::Kind::Done);
  // Cuts the same inode the descriptor refers to, so `file.st` still says 100000 while reading
  // ends at 50000.
  ASSERT_EQ(::truncate(path.c_str(), 50000), 0);
  BlockBuffer buffer(4096);
  const Outcome out = crc_whole(file.fd.Get(), file.st, buffer, kGoOn);
  EXPECT_EQ(out.kind, Outcome::Kind::Shrank);
  EXPECT_EQ(out.error, ENODATA);
  // No CRC of the part that was read is handed out.
  EXPECT_EQ(out.crc, 0u);
}

TEST(CrcWhole, FileGrownAfterItWasOpenedIsReadToItsNewEnd) {
  TempDir dir;
  const std::string path = dir.Path() / "f";
  const Bytes data = RandomBytes(100000, 6);
  WriteFile(path, Bytes(data.begin(), data.begin() + 60000));
  Opened file = Open(path);
  ASSERT_EQ(file.outcome.kind, Outcome::Kind::Done);
  // Rewrites the existing file in place, so the open descriptor sees all 100000 bytes although its
  // status says 60000.
  WriteFile(path, data);
  BlockBuffer buffer(4096);
  const Outcome out = crc_whole(file.fd.Get(), file.st, buffer, kGoOn);
  EXPECT_EQ(out.kind, Outcome::Kind::Done);
  EXPECT_EQ(out.crc, ZlibCrc(data));
  EXPECT_EQ(out.status.size, 60000);  // as it was opened
}

TEST(ShrinkError, OnlyAFileNowShorterThanItWasShrank) {
  TempDir dir;
  const std::string path = dir.Path() / "f";
  WriteFile(path, RandomBytes(1000, 7));
  Opened file = Open(path);
  ASSERT_EQ(file.outcome.kind, Outcome::Kind::Done);
  EXPECT_EQ(shrink_error(file.fd.Get(), 1000, 1000), 0);  // read to its size
  EXPECT_EQ(shrink_error(file.fd.Get(), 500, 1000), 0);   // ended early, size kept
  ASSERT_EQ(::truncate(path.c_str(), 500), 0);
  EXPECT_EQ(shrink_error(file.fd.Get(), 500, 1000), ENODATA);
  // The file is now 500 bytes long, but all 1000 had been read before the cut. An error needs both
  // an early end and a smaller file.
  EXPECT_EQ(shrink_error(file.fd.Get(), 1000, 1000), 0);
}

TEST(BlockBuffer, ReadyOnceWithTheSizeAsked) {
  BlockBuffer buffer(12345);
  EXPECT_EQ(buffer.size(), 12345u);
  ASSERT_TRUE(buffer.ready());
  unsigned char* first = buffer.data();
  ASSERT_TRUE(buffer.ready());
  EXPECT_EQ(buffer.data(), first);  // reserved once, then reused
}

// ---- device probes ----

TEST(DeviceProbe, AtLeastOneUsableCpu) { EXPECT_GE(usable_cpus(), 1u); }

// Linux gives major number 0 to file systems without a block device behind them, such as tmpfs.
TEST(DeviceProbe, NoBlockDeviceIsRotational) {
  EXPECT_FALSE(rotational_device(makedev(0, 0)));
  EXPECT_FALSE(rotational_device(makedev(0, 42)));
}

// The slash is kept in the result, except for a bare name, whose directory is "." without one.
TEST(DeviceProbe, DirectoryBesideAPath) {
  EXPECT_EQ(directory_beside("a/b/c"), "a/b/");
  EXPECT_EQ(directory_beside("/c"), "/");
  EXPECT_EQ(directory_beside("c"), ".");
}

TEST(DeviceProbe, EmptyAndJustWrittenFilesAreWhollyCached) {
  TempDir dir;
  WriteFile(dir.Path() / "f", RandomBytes(300000, 8));
  Opened file = Open(dir.Path() / "f");
  ASSERT_EQ(file.outcome.kind, Outcome::Kind::Done);
  EXPECT_TRUE(wholly_cached(file.fd.Get(), 0));
  // 300000 bytes do not fill a whole number of 4096-byte pages, so the partly filled last page
  // must count too.
  EXPECT_TRUE(wholly_cached(file.fd.Get(), 300000));
}

}  // namespace
}  // namespace vesk_crc
