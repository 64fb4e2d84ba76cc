// Extraction into the private directory, and the clean-up at exit.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "cleanup.h"
#include "extraction.h"
#include "platform.h"
#include "test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::MakeEntry;
using testing::MessageLog;
using testing::TempDir;
using testing::ToBytes;

TEST(IsSafeEntryName, AcceptsNamesThatStayInside) {
  for (const char* name : {"libpython3.11.so.1.0", "encodings/utf_8.pyc", "a/b/c", "..x", "x..",
                           ".hidden", "100%", "sp ace"})
    EXPECT_TRUE(IsSafeEntryName(name)) << name;
}

TEST(IsSafeEntryName, RefusesNamesThatCouldLeaveOrAreEmpty) {
  for (const char* name : {"", "/tmp/x", "../x", "a/../../x", "..", ".", "a/./b", "a//b", "a/",
                           "/", "a/.."})
    EXPECT_FALSE(IsSafeEntryName(name)) << name;
}

TEST(DirectoryOf, CutsAfterTheLastSlash) {
  EXPECT_EQ(DirectoryOf("/usr/local/bin/vesk"), "/usr/local/bin/");
  EXPECT_EQ(DirectoryOf("/vesk"), "/");
  EXPECT_EQ(DirectoryOf("vesk"), "");
}

TEST(ChooseExtractionBase, PrefersTheExecutablesWritableDirectory) {
  TempDir dir;
  const std::string exe = (dir.Path() / "vesk").string();
  testing::WriteFile(exe, ToBytes("x"));
  EXPECT_EQ(ChooseExtractionBase(exe, "/tmp/"), dir.WithSlash());
}

TEST(ChooseExtractionBase, PassesOverADirectoryThePathSearchCannotName) {
  TempDir dir;
  fs::create_directory(dir.Path() / "a:b");
  const std::string exe = (dir.Path() / "a:b" / "vesk").string();
  testing::WriteFile(exe, ToBytes("x"));
  EXPECT_EQ(ChooseExtractionBase(exe, "/var/tmp/"), "/var/tmp/");
  EXPECT_EQ(ChooseExtractionBase(exe, "/var/t:mp/"), "/tmp/");
}

TEST(ChooseExtractionBase, UsesTheTemporaryDirectoryWithoutAnExecutableDirectory) {
  EXPECT_EQ(ChooseExtractionBase("vesk", "/var/tmp/"), "/var/tmp/");
  EXPECT_EQ(ChooseExtractionBase("/no/such/dir/vesk", "/var/tmp/"), "/var/tmp/");
}

TEST(MakePrivateDirectory, IsFreshHiddenAndPrivate) {
  TempDir base;
  std::string error;
  const auto first = MakePrivateDirectory(base.WithSlash(), error);
  const auto second = MakePrivateDirectory(base.WithSlash(), error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->back(), '/');
  const fs::path path = fs::path(*first).parent_path();
  EXPECT_EQ(path.parent_path(), base.Path());
  EXPECT_EQ(path.filename().string()[0], '.');
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
}

// A package file with the given entries' data back to back from offset 0.
class ExtractBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = *MakePrivateDirectory(base_.WithSlash(), error);
    created_.AddDirectory(dir_);
  }

  // Appends data to the package file and returns the entry describing it.
  TocEntry Add(const std::string& name, const Bytes& content, bool compress) {
    const Bytes stored = compress ? testing::Deflate(content) : content;
    TocEntry entry = MakeEntry('b', name, static_cast<std::int32_t>(data_.size()),
                               static_cast<std::int32_t>(stored.size()),
                               static_cast<std::int32_t>(content.size()), compress ? 1 : 0);
    data_.insert(data_.end(), stored.begin(), stored.end());
    return entry;
  }

  std::string Extract(const TocEntry& entry) {
    testing::WriteFile(base_.Path() / "package", data_);
    std::optional<SelfFile> file = SelfFile::Open((base_.Path() / "package").string());
    MessageLog log;
    ExtractBinary(entry, *file, 0, dir_, created_, log.Receiver());
    return log.text;
  }

  // Extracts the entries in turn; none may report anything.
  void ExtractQuietly(std::initializer_list<TocEntry> entries) {
    for (const TocEntry& entry : entries) EXPECT_EQ(Extract(entry), "") << entry.name;
  }

  TempDir base_;
  std::string dir_;
  CreatedPaths created_;
  Bytes data_;
};

TEST_F(ExtractBinaryTest, WritesStoredAndCompressedContentExactly) {
  const Bytes stored = ToBytes(std::string("stored\0content", 14));
  const Bytes compressed(5000, 'z');
  const TocEntry a = Add("stored.bin", stored, false);
  const TocEntry b = Add("compressed.bin", compressed, true);
  ExtractQuietly({a, b});
  EXPECT_EQ(testing::ReadFile(dir_ + "stored.bin"), stored);
  EXPECT_EQ(testing::ReadFile(dir_ + "compressed.bin"), compressed);
}

TEST_F(ExtractBinaryTest, CreatesSubfoldersAndRemovesEverythingAgain) {
  const TocEntry a = Add("pkg/sub/a.pyc", ToBytes("A"), false);
  const TocEntry b = Add("pkg/b.pyc", ToBytes("B"), true);
  ExtractQuietly({a, b});
  EXPECT_EQ(testing::ReadFile(dir_ + "pkg/sub/a.pyc"), ToBytes("A"));
  EXPECT_EQ(testing::ReadFile(dir_ + "pkg/b.pyc"), ToBytes("B"));
  created_.RemoveAll();
  EXPECT_FALSE(fs::exists(fs::path(dir_)));
}

TEST_F(ExtractBinaryTest, ALaterEntryOfTheSameNameReplacesTheFile) {
  const TocEntry first = Add("dup", ToBytes("first, longer"), false);
  const TocEntry second = Add("dup", ToBytes("second"), false);
  ExtractQuietly({first, second});
  EXPECT_EQ(testing::ReadFile(dir_ + "dup"), ToBytes("second"));
}

TEST_F(ExtractBinaryTest, RefusesUnsafeNamesAndWritesNothing) {
  for (const char* name : {"../escaped", "/tmp/absolute", "a//b"}) {
    const TocEntry entry = Add(name, ToBytes("x"), false);
    EXPECT_EQ(Extract(entry), std::string("Unsafe entry name, not extracted: ") + name + "\n");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(fs::exists(base_.Path() / "escaped"));
}

TEST_F(ExtractBinaryTest, ReportsAnUnreadableEntryAndWritesNothing) {
  TocEntry entry = Add("broken", ToBytes("not zlib"), false);
  entry.compressionFlag = 1;
  entry.uncompressedLength = 100;
  EXPECT_EQ(Extract(entry),
            "Error -3 from inflate: incorrect header check\nError decompressing broken\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ExtractBinaryTest, ReportsAFileThePlatformRefuses) {
  const std::string longName(300, 'n');
  const TocEntry entry = Add(longName, ToBytes("x"), false);
  EXPECT_EQ(Extract(entry), "Cannot create " + longName + ": File name too long\n");
}

TEST_F(ExtractBinaryTest, CopiesALargeStoredEntryBesideOthersExactly) {
  Bytes large(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  Add("before", ToBytes("x"), false);
  const TocEntry entry = Add("large.so", large, false);
  Add("after", ToBytes("y"), false);
  EXPECT_EQ(Extract(entry), "");
  EXPECT_EQ(testing::ReadFile(dir_ + "large.so"), large);
}

TEST_F(ExtractBinaryTest, AStoredEntryOutsideThePackageIsReportedAndWritesNothing) {
  struct Case {
    std::int32_t dataOffset, storedLength;
    const char* message;
  };
  for (const Case& c : {Case{0, 100, "Cannot read cut from the package\n"},
                        Case{-1, 1, "Cannot read cut from the package\n"},
                        Case{4, 1, "Cannot read cut from the package\n"},
                        Case{0, -1, "Could not allocate read buffer\n"}}) {
    Add("cut", ToBytes("four"), false);
    const TocEntry entry = MakeEntry('b', "cut", c.dataOffset, c.storedLength, c.storedLength, 0);
    EXPECT_EQ(Extract(entry), c.message) << c.dataOffset << " " << c.storedLength;
    data_.clear();
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ExtractBinaryTest, AnEmptyStoredEntryMakesAnEmptyFile) {
  const TocEntry entry = Add("empty", Bytes(), false);
  EXPECT_EQ(Extract(entry), "");
  EXPECT_TRUE(fs::exists(dir_ + "empty"));
  EXPECT_EQ(fs::file_size(dir_ + "empty"), 0u);
}

// The copy between files, to a file of the same file system, to one of
// another (when the machine has a memory file system), and to a pipe: each
// takes another way through the kernel.
class CopyFileBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.resize(200000);
    for (std::size_t i = 0; i < source_.size(); ++i)
      source_[i] = static_cast<unsigned char>(i % 251);
    testing::WriteFile(dir_.Path() / "source", source_);
    from_ = FileDescriptor(open((dir_.Path() / "source").c_str(), O_RDONLY));
    ASSERT_TRUE(from_.IsOpen());
    ASSERT_EQ(lseek(from_.Get(), 5, SEEK_SET), 5);
  }

  // Copies [offset, offset + length) into a new file in `directory`.
  Bytes CopyInto(const fs::path& directory, std::int64_t offset, std::int64_t length,
                 CopyResult expected) {
    const fs::path target = directory / ("vesk-unit-copy-" + std::to_string(getpid()));
    FileDescriptor to(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_TRUE(to.IsOpen());
    std::string error;
    EXPECT_EQ(CopyFileBytes(from_.Get(), offset, to.Get(), length, error), expected) << error;
    to = FileDescriptor();
    Bytes copied = testing::ReadFile(target);
    fs::remove(target);
    return copied;
  }

  Bytes Slice(std::size_t offset, std::size_t length) const {
    return Bytes(source_.begin() + static_cast<std::ptrdiff_t>(offset),
                 source_.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }

  TempDir dir_;
  Bytes source_;
  FileDescriptor from_;
};

TEST_F(CopyFileBytesTest, CopiesTheRangeExactlyAndLeavesTheSourcePositionAlone) {
  std::vector<fs::path> directories{dir_.Path()};
  if (fs::is_directory("/dev/shm")) directories.emplace_back("/dev/shm");
  for (const fs::path& directory : directories) {
    EXPECT_EQ(CopyInto(directory, 1000, 150000, CopyResult::Done), Slice(1000, 150000))
        << directory;
    EXPECT_EQ(CopyInto(directory, 7, 0, CopyResult::Done), Bytes()) << directory;
  }
  EXPECT_EQ(lseek(from_.Get(), 0, SEEK_CUR), 5);
}

TEST_F(CopyFileBytesTest, ASourceThatEndsFirstIsSaid) {
  const Bytes copied = CopyInto(dir_.Path(), 199000, 5000, CopyResult::SourceEnded);
  EXPECT_EQ(copied, Slice(199000, 1000));  // what there was
}

TEST_F(CopyFileBytesTest, CopiesIntoAPipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FileDescriptor reader(ends[0]), writer(ends[1]);
  std::string error;
  ASSERT_EQ(CopyFileBytes(from_.Get(), 300, writer.Get(), 4000, error), CopyResult::Done) << error;
  Bytes got(4000);
  std::size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = read(reader.Get(), got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, Slice(300, 4000));
}

TEST_F(CopyFileBytesTest, AFailureGivesTheSystemsReason) {
  FileDescriptor readOnly(open((dir_.Path() / "source").c_str(), O_RDONLY));
  std::string error;
  EXPECT_EQ(CopyFileBytes(from_.Get(), 0, readOnly.Get(), 10, error), CopyResult::Failed);
  EXPECT_EQ(error, "Bad file descriptor");
}

TEST(ReleaseRepeatedly, CallsUntilAFailureAtMostTwentyTimes) {
  struct Case {
    int successes;
    int expectedCalls;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{5, 6}, Case{19, 20}, Case{100, 20}}) {
    int calls = 0;
    EXPECT_EQ(ReleaseRepeatedly([&] { return ++calls <= c.successes; }), c.expectedCalls);
    EXPECT_EQ(calls, c.expectedCalls);
  }
}

TEST(SharedLibrary, ReleasesItsOwnReferenceOnceOnly) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
  SharedLibrary library;
  std::string error;
  ASSERT_TRUE(library.Load(info.dli_fname, error)) << error;
  EXPECT_NE(library.FindSymbol("zlibVersion"), nullptr);
  EXPECT_EQ(library.FindSymbol("no_such_symbol_anywhere"), nullptr);
  EXPECT_EQ(ReleaseRepeatedly([&] { return library.Release(); }), 2);
  EXPECT_FALSE(library.IsLoaded());
}

TEST(SharedLibrary, LoadFailsForAFileThatIsNoLibrary) {
  TempDir dir;
  testing::WriteFile(dir.Path() / "fake.so", ToBytes("not a library"));
  SharedLibrary library;
  std::string error;
  EXPECT_FALSE(library.Load((dir.Path() / "fake.so").string(), error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(library.Release());
}

// The exit routine over a state built by hand.
class CleanUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.ownerProcess = CurrentProcessId();
    std::string error;
    state_.extractionDir = *MakePrivateDirectory(base_.WithSlash(), error);
    state_.created.AddDirectory(state_.extractionDir);
  }

  void Extracted(const std::string& name) {
    testing::WriteFile(state_.extractionDir + name, ToBytes("x"));
  }

  std::string Run() {
    MessageLog log;
    CleanUp(state_, log.Receiver());
    return log.text;
  }

  TempDir base_;
  CleanupState state_;
};

TEST_F(CleanUpTest, WithoutATableSaysSoAndDeletesNothing) {
  Extracted("kept");
  EXPECT_EQ(Run(), "Cannot read Table of Contents!\n");
  EXPECT_TRUE(fs::exists(state_.extractionDir + "kept"));
}

TEST_F(CleanUpTest, DeletesBinaryEntriesAndTheDirectoryOnly) {
  TableOfContents table;
  AppendTocEntry(table, MakeEntry('b', "lib.so"));
  AppendTocEntry(table, MakeEntry('s', "script"));
  AppendTocEntry(table, MakeEntry('b', "../outside"));
  state_.table = std::make_unique<TableOfContents>(table);
  Extracted("lib.so");
  testing::WriteFile(base_.Path() / "outside", ToBytes("user's file"));
  testing::WriteFile(base_.Path() / "script", ToBytes("user's file"));
  EXPECT_EQ(Run(), "");
  EXPECT_FALSE(fs::exists(state_.extractionDir));
  EXPECT_TRUE(fs::exists(base_.Path() / "outside"));
  EXPECT_TRUE(fs::exists(base_.Path() / "script"));
}

TEST_F(CleanUpTest, AnEmptyTableDeletesNothingAndPrintsNothing) {
  state_.table = std::make_unique<TableOfContents>();
  EXPECT_EQ(Run(), "");
  EXPECT_FALSE(fs::exists(state_.extractionDir));
}

TEST_F(CleanUpTest, AMalformedRecordStopsTheWalkWithItsMessage) {
  TableOfContents table;
  AppendTocEntry(table, MakeEntry('b', "before"));
  table.insert(table.end(), {0, 0, 0, 0});
  state_.table = std::make_unique<TableOfContents>(table);
  Extracted("before");
  EXPECT_EQ(Run(), "Cannot read Table of Contents!\n");
  EXPECT_FALSE(fs::exists(state_.extractionDir + "before"));
}

TEST_F(CleanUpTest, AnotherProcessLeavesTheFilesAlone) {
  state_.table = std::make_unique<TableOfContents>();
  state_.ownerProcess = CurrentProcessId() + 1;
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(fs::exists(state_.extractionDir));
}

}  // namespace
}  // namespace vesk
