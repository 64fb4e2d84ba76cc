// Reading and inflating entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "entry_reader.h"
#include "test_support.h"

namespace vesk {
namespace {

using testing::Bytes;
using testing::MakeEntry;
using testing::MessageLog;
using testing::TempDir;
using testing::ToBytes;

// Builds a small file around an entry's bytes, reads the entry back and compares both the content
// and the exact messages. ReadFromFile puts 7 bytes before the data and "TAIL" after it, so an
// offset not counted from the package start, or a length overrun, brings foreign bytes into the
// result. The parameterized suites feed it stored entries, which must come back unchanged, and
// damaged compressed ones, which must give no content. A last test calls InflateEntry directly,
// with no file involved.
constexpr std::int64_t kPackageStart = 7;  // a few bytes stand in for the launcher

// A file holding `data` at kPackageStart, and the entry read back from it.
struct ReadResult {
  // Empty when the read failed; an entry of length 0 still yields a present, empty content.
  std::optional<EntryContent> content;
  std::string messages;
};

ReadResult ReadFromFile(const Bytes& data, const TocEntry& entry) {
  TempDir dir;
  // The parentheses matter: they ask for 7 copies of 'L', where braces would make a list of two
  // elements.
  Bytes file(kPackageStart, 'L');
  file.insert(file.end(), data.begin(), data.end());
  file.insert(file.end(), {'T', 'A', 'I', 'L'});
  testing::WriteFile(dir.Path() / "exe", file);
  std::optional<SelfFile> self = SelfFile::Open((dir.Path() / "exe").string());
  EXPECT_TRUE(self);
  MessageLog log;
  ReadResult result;
  result.content = ReadEntry(entry, *self, kPackageStart, log.Receiver());
  result.messages = log.text;
  return result;
}

std::int32_t Size(const Bytes& bytes) { return static_cast<std::int32_t>(bytes.size()); }

struct StoredCase {
  const char* what;
  std::uint8_t flag;
  std::string content;
};

class ReadStoredEntry : public ::testing::TestWithParam<StoredCase> {};

TEST_P(ReadStoredEntry, ReturnsTheBytesAsStored) {
  const Bytes content = ToBytes(GetParam().content);
  Bytes data = ToBytes("xx");  // the entry starts 2 bytes in
  data.insert(data.end(), content.begin(), content.end());
  // The stored and uncompressed lengths are equal because nothing is inflated. With offset 2 the
  // content begins at byte 7 + 2 = 9 of the file, just past "xx".
  const TocEntry entry =
      MakeEntry(kKindBinary, "e", 2, Size(content), Size(content), GetParam().flag);
  const ReadResult result = ReadFromFile(data, entry);
  ASSERT_TRUE(result.content) << result.messages;
  EXPECT_EQ(*result.content, content);
  EXPECT_EQ(result.messages, "");
}

// Flags 0, 2 and 255 must each return the bytes untouched; the compressed tests use flag 1. The
// first content is built with its length, 13, because a plain literal would end at the zero byte
// after "stored".
INSTANTIATE_TEST_SUITE_P(Cases, ReadStoredEntry,
                         ::testing::Values(StoredCase{"flag0", 0, std::string("stored\0bytes\x01", 13)},
                                           StoredCase{"flag2", 2, "script text\n"},
                                           StoredCase{"flag255", 255, "anything"},
                                           StoredCase{"empty", 0, ""}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.what); });

TEST(ReadEntry, InflatesAZlibStreamToItsExactSize) {
  Bytes content;
  // The values repeat every 251 bytes, so the stream is far smaller than the 100000 bytes it must
  // inflate to.
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<unsigned char>(i * 7 % 251));
  const Bytes stored = testing::Deflate(content);
  const ReadResult result =
      ReadFromFile(stored, MakeEntry(kKindBinary, "lib", 0, Size(stored), Size(content), 1));
  ASSERT_TRUE(result.content) << result.messages;
  EXPECT_EQ(*result.content, content);
  EXPECT_EQ(result.messages, "");
}

struct FailureCase {
  const char* what;
  Bytes stored;
  // Kept apart from the size of `stored`, so that a case can claim a length the data does not
  // have.
  std::int32_t storedLength;
  std::int32_t uncompressedLength;
  const char* messages;
};

class ReadEntryFails : public ::testing::TestWithParam<FailureCase> {};

// The percent sign in the entry name must come out as it is, which would fail if the name were
// ever used as a format string.
TEST_P(ReadEntryFails, ReportsAndGivesNothing) {
  const FailureCase& c = GetParam();
  const ReadResult result = ReadFromFile(
      c.stored, MakeEntry(kKindBinary, "50% lib", 0, c.storedLength, c.uncompressedLength, 1));
  EXPECT_FALSE(result.content);
  EXPECT_EQ(result.messages, c.messages);
}

// Deflates to 20 bytes, the number the expected messages below contain, and inflates to 12.
const Bytes kHello = testing::Deflate(ToBytes("hello, world"));

// A failure while reading gives one line; a failure while inflating adds the "Error decompressing"
// line. Cutting 6 bytes removes zlib's 4-byte trailer and 2 bytes of data. Deflate can expand at
// most about 1032 to 1, so 20 bytes could never become 1048576. A length of 1000 overruns the
// file, which has 7 + 20 + 4 = 31 bytes. The labels contain spaces, which gtest does not accept in
// test names, hence CaseName.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadEntryFails,
    ::testing::Values(
        FailureCase{"damaged header", ToBytes("not a zlib stream"), 17, 100,
                    "Error -3 from inflate: incorrect header check\n"
                    "Error decompressing 50% lib\n"},
        FailureCase{"too small uncompressedLength", kHello, Size(kHello), 5,
                    "Error -5 from inflate: buffer error\n"
                    "Error decompressing 50% lib\n"},
        FailureCase{"cut-short stream", kHello, Size(kHello) - 6, 12,
                    "Error -5 from inflate: buffer error\n"
                    "Error decompressing 50% lib\n"},
        FailureCase{"stream ends before uncompressedLength", kHello, Size(kHello), 13,
                    "Entry inflates to 12 bytes, not 13\n"
                    "Error decompressing 50% lib\n"},
        // Impossible lengths are refused before any memory is taken.
        FailureCase{"negative uncompressedLength", kHello, Size(kHello), -1,
                    "Damaged entry 50% lib: 20 bytes cannot inflate to -1\n"
                    "Error decompressing 50% lib\n"},
        FailureCase{"uncompressedLength of 2 GiB", kHello, Size(kHello), 0x7FFFFFFF,
                    "Damaged entry 50% lib: 20 bytes cannot inflate to 2147483647\n"
                    "Error decompressing 50% lib\n"},
        FailureCase{"more than zlib can inflate the stored bytes to", kHello, Size(kHello), 1 << 20,
                    "Damaged entry 50% lib: 20 bytes cannot inflate to 1048576\n"
                    "Error decompressing 50% lib\n"},
        FailureCase{"storedLength of 2 GiB", kHello, 0x7FFFFFFF, 12,
                    "Cannot read 50% lib from the package\n"},
        FailureCase{"negative storedLength", kHello, -1, 12, "Could not allocate read buffer\n"},
        FailureCase{"data past the end of the file", kHello, 1000, 12,
                    "Cannot read 50% lib from the package\n"}),
    [](const auto& caseInfo) { return testing::CaseName(caseInfo.param.what); });

TEST(InflateEntry, LeavesTheStoredBytesToTheCaller) {
  const Bytes content = ToBytes("abcabcabcabc");
  const Bytes stored = testing::Deflate(content);
  MessageLog log;
  const auto result = InflateEntry(
      stored, MakeEntry(kKindScript, "s", 0, Size(stored), Size(content), 1), log.Receiver());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, content);
  // Deflating the same content again gives the same bytes, so this serves as an untouched copy to
  // compare with.
  EXPECT_EQ(stored, testing::Deflate(content));
}

}  // namespace
}  // namespace vesk
