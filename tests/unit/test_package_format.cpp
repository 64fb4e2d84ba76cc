// The table walk, the trailer and the loading of a package from a file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "package_format.h"
#include "package_reader.h"
#include "test_support.h"

namespace vesk {
namespace {

using testing::Bytes;
using testing::MakeEntry;
using testing::MessageLog;
using testing::TempDir;

// A record's fixed fields with the given entryLength, followed by `tail`
// (the name bytes, NUL included or not).
Bytes RawRecord(std::int32_t entryLength, const std::string& tail) {
  Bytes record(kTocFixedSize, 0);
  // Written as given and not checked against the record's real size, so that a test can make the
  // length lie.
  EncodeInt32(entryLength, record.data());
  // The kind is the last of the 18 fixed bytes; the name starts right after it.
  record[17] = kKindBinary;
  record.insert(record.end(), tail.begin(), tail.end());
  return record;
}

TableOfContents TableOf(const std::vector<TocEntry>& entries) {
  TableOfContents table;
  for (const TocEntry& entry : entries) AppendTocEntry(table, entry);
  return table;
}

std::vector<std::string> VisitedNames(const TableOfContents& table, WalkResult& result) {
  std::vector<std::string> names;
  // The visitor never asks to stop, so the walk ends only at the table's end or at a malformed
  // record, and `result` tells which.
  result = WalkTable(table, [&names](const TocEntry& entry) {
    names.push_back(entry.name);
    return true;
  });
  return names;
}

TEST(WalkTable, EmptyTableVisitsNothing) {
  WalkResult result;
  EXPECT_TRUE(VisitedNames({}, result).empty());
  EXPECT_EQ(result, WalkResult::Complete);
}

TEST(WalkTable, VisitsEveryRecordInOrderWithItsFields) {
  const TableOfContents table = TableOf({MakeEntry(kKindBinary, "lib.so", 0, 10, 20, 1),
                                         MakeEntry('?', "unknown kind", 10, 3, 3, 0),
                                         MakeEntry(kKindScript, "script", 13, 5, 5, 2)});
  std::vector<TocEntry> seen;
  EXPECT_EQ(WalkTable(table, [&seen](const TocEntry& e) {
              seen.push_back(e);
              return true;
            }),
            WalkResult::Complete);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "lib.so");
  // 18 fixed bytes, the 6 of "lib.so" and its NUL make 25.
  EXPECT_EQ(seen[0].entryLength, 18 + 6 + 1);
  EXPECT_EQ(seen[0].storedLength, 10);
  EXPECT_EQ(seen[0].uncompressedLength, 20);
  EXPECT_TRUE(seen[0].IsCompressed());
  // The walk does not judge kinds: an unknown one is visited like the rest.
  EXPECT_EQ(seen[1].kind, '?');
  EXPECT_EQ(seen[2].dataOffset, 13);
  EXPECT_EQ(seen[2].compressionFlag, 2);
  // Only flag 1 is seen to mean compressed here; 2 is handed on as it is but does not count.
  EXPECT_FALSE(seen[2].IsCompressed());
}

TEST(WalkTable, PaddingAfterTheNameIsPassedOver) {
  // The record is 26 bytes: 18 fixed, "pad", its NUL and four more zeros. The name ends at the
  // first NUL, but the next record is found by entryLength, not by where the name ends.
  TableOfContents table = RawRecord(18 + 8, std::string("pad\0\0\0\0\0", 8));
  AppendTocEntry(table, MakeEntry(kKindBinary, "next"));
  WalkResult result;
  EXPECT_EQ(VisitedNames(table, result), (std::vector<std::string>{"pad", "next"}));
  EXPECT_EQ(result, WalkResult::Complete);
}

struct MalformedCase {
  const char* what;
  Bytes badRecord;
};

class WalkTableMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(WalkTableMalformed, StopsAtTheBadRecordAfterVisitingTheOnesBefore) {
  TableOfContents table = TableOf({MakeEntry(kKindBinary, "first")});
  const Bytes& bad = GetParam().badRecord;
  table.insert(table.end(), bad.begin(), bad.end());
  // A sound record after the bad one shows that the walk does not try to pick up again behind it.
  AppendTocEntry(table, MakeEntry(kKindBinary, "never reached"));
  WalkResult result;
  EXPECT_EQ(VisitedNames(table, result), std::vector<std::string>{"first"});
  EXPECT_EQ(result, WalkResult::Malformed);
}

// A length of 18 leaves no byte even for a NUL. With 20 the record holds only "xy" of the name,
// and the NUL beyond its end must not be accepted. 1000 is far more than the whole table.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkTableMalformed,
    ::testing::Values(
        MalformedCase{"entryLength zero", RawRecord(0, std::string("x\0", 2))},
        MalformedCase{"entryLength negative", RawRecord(-19, std::string("x\0", 2))},
        MalformedCase{"shorter than the fixed fields", RawRecord(10, std::string("x\0", 2))},
        MalformedCase{"fixed fields but no room for a name", RawRecord(18, std::string("x\0", 2))},
        MalformedCase{"name without NUL inside the record", RawRecord(20, std::string("xyz\0", 4))},
        MalformedCase{"reaches past the table's end", RawRecord(1000, std::string("x\0", 2))},
        MalformedCase{"fewer bytes left than the fixed fields", Bytes{5, 0, 0}}),
    [](const ::testing::TestParamInfo<MalformedCase>& caseInfo) {
      return testing::CaseName(caseInfo.param.what);
    });

TEST(WalkTable, VisitorCanStopTheWalk) {
  const TableOfContents table = TableOf({MakeEntry(kKindBinary, "a"), MakeEntry(kKindBinary, "b")});
  int visits = 0;
  // The first visit already returns false. A walk stopped by its visitor still counts as Complete,
  // so the caller cannot tell the two apart by the result.
  EXPECT_EQ(WalkTable(table, [&visits](const TocEntry&) { return ++visits < 1; }),
            WalkResult::Complete);
  EXPECT_EQ(visits, 1);
}

TEST(Trailer, EncodesAndDecodesLittleEndianFields) {
  PackageTrailer trailer;
  trailer.magic = kPackageMagic;
  trailer.packageLength = 391064;
  trailer.tocOffset = 390782;
  trailer.tocLength = 262;
  const auto bytes = EncodeTrailer(trailer);
  EXPECT_EQ(bytes[0], 'K');
  EXPECT_EQ(bytes[7], 0x0D);
  // The package length follows the eight magic bytes. 391064 is 0x5F798, so byte 8 is 0x98 and
  // byte 10 is 0x05.
  EXPECT_EQ(bytes[8], 391064 & 0xFF);
  EXPECT_EQ(bytes[10], (391064 >> 16) & 0xFF);
  const PackageTrailer decoded = DecodeTrailer(bytes.data());
  EXPECT_TRUE(HasPackageMagic(decoded));
  EXPECT_EQ(decoded.packageLength, 391064);
  EXPECT_EQ(decoded.tocOffset, 390782);
  EXPECT_EQ(decoded.tocLength, 262);
}

TEST(Trailer, MagicIsComparedOverAllEightBytes) {
  for (std::size_t i = 0; i < kPackageMagic.size(); ++i) {
    PackageTrailer trailer;
    trailer.magic = kPackageMagic;
    // Changes one bit of one byte at a time, so a comparison that skipped any position would fail
    // here.
    trailer.magic[i] ^= 0x20;
    EXPECT_FALSE(HasPackageMagic(trailer)) << "byte " << i;
  }
}

// A launcher stand-in followed by a package of one stored entry.
Bytes FileWithPackage(const Bytes& prefix, const std::string& content) {
  Bytes file = prefix;
  const std::size_t packageStart = file.size();
  file.insert(file.end(), content.begin(), content.end());
  TableOfContents table;
  AppendTocEntry(table, MakeEntry(kKindBinary, "data", 0, static_cast<std::int32_t>(content.size()),
                                  static_cast<std::int32_t>(content.size())));
  file.insert(file.end(), table.begin(), table.end());
  PackageTrailer trailer;
  trailer.magic = kPackageMagic;
  // Counted from the start of the package, not of the file, so the prefix does not enter into it.
  trailer.tocOffset = static_cast<std::int32_t>(content.size());
  trailer.tocLength = static_cast<std::int32_t>(table.size());
  // The trailer is not yet appended, so its size is added by hand. For "hello" the length is 5
  // bytes of content, 23 of table and 20 of trailer, 48 in all, whatever the prefix.
  trailer.packageLength = static_cast<std::int32_t>(file.size() + kTrailerSize - packageStart);
  const auto trailerBytes = EncodeTrailer(trailer);
  file.insert(file.end(), trailerBytes.begin(), trailerBytes.end());
  return file;
}

TEST(LoadPackage, FindsThePackageWhateverPrecedesIt) {
  // 0 puts the package at the very start of the file, and 1 puts it at an odd offset.
  for (std::size_t prefixSize : {0, 1, 4096}) {
    TempDir dir;
    const auto path = dir.Path() / "exe";
    testing::WriteFile(path, FileWithPackage(Bytes(prefixSize, 0x7F), "hello"));
    MessageLog log;
    std::optional<LoadedPackage> package = LoadPackage(path.string(), log.Receiver());
    // Shows the loader's message on failure, and stops before the empty optional would be
    // dereferenced.
    ASSERT_TRUE(package) << log.text;
    EXPECT_EQ(log.text, "");
    EXPECT_EQ(package->packageStart, static_cast<std::int64_t>(prefixSize));
    WalkResult result;
    EXPECT_EQ(VisitedNames(package->table, result), std::vector<std::string>{"data"});
  }
}

struct BadFileCase {
  const char* what;
  // A plain function pointer, so the lambdas below must not capture anything. The bytes are built
  // when the test runs.
  Bytes (*make)();
  // The complete expected output; the comparison is exact, so a further message would fail the
  // test.
  const char* message;
};

class LoadPackageFails : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(LoadPackageFails, PrintsItsMessage) {
  TempDir dir;
  const auto path = dir.Path() / "exe";
  testing::WriteFile(path, GetParam().make());
  MessageLog log;
  EXPECT_FALSE(LoadPackage(path.string(), log.Receiver()));
  EXPECT_EQ(log.text, GetParam().message);
}

Bytes Good() { return FileWithPackage(Bytes(100, 1), "hello"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadPackageFails,
    ::testing::Values(
        BadFileCase{"shorter than a trailer", [] { return Bytes(19, 'K'); },
                    "Archive appears to be invalid"},
        BadFileCase{"no package", [] { return Bytes(1000, 0); }, "Archive has bad magic - quiting!"},
        BadFileCase{"bytes after the trailer",
                    [] {
                      Bytes file = Good();
                      // The trailer is looked for at the very end, so a single extra byte shifts
                      // the magic out of place.
                      file.push_back('\n');
                      return file;
                    },
                    "Archive has bad magic - quiting!"},
        BadFileCase{"package longer than the file",
                    [] {
                      Bytes file = Good();
                      // The trailer ends in three 4-byte fields: package length, table offset and
                      // table length. 12 bytes from the end is the first of them, and 100000 is
                      // more than the 148 bytes of the file.
                      EncodeInt32(100000, file.data() + file.size() - 12);
                      return file;
                    },
                    "Archive appears to be invalid"},
        BadFileCase{"table past the trailer",
                    [] {
                      Bytes file = Good();
                      // The last field is the table's length. The table starts at 5 in the
                      // package, so 50 would take it to 55, past the trailer's start at 28.
                      EncodeInt32(50, file.data() + file.size() - 4);
                      return file;
                    },
                    "Archive appears to be invalid"},
        BadFileCase{"negative table length",
                    [] {
                      Bytes file = Good();
                      // Together with the offset of 5 this gives an end of 4, which a check of the
                      // end alone would let through.
                      EncodeInt32(-1, file.data() + file.size() - 4);
                      return file;
                    },
                    "Archive appears to be invalid"}),
    [](const ::testing::TestParamInfo<BadFileCase>& caseInfo) {
      return testing::CaseName(caseInfo.param.what);
    });

TEST(LoadPackage, MissingFileCannotOpenSelf) {
  TempDir dir;
  // The percent sign shows that the path is put into the message as text and not read as a format.
  const std::string path = (dir.Path() / "100% missing").string();
  MessageLog log;
  EXPECT_FALSE(LoadPackage(path, log.Receiver()));
  EXPECT_EQ(log.text, "Cannot open self: " + path);
}

}  // namespace
}  // namespace vesk
