// Extraction into the private directory, and the clean-up at exit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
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
  EXPECT_EQ(Extract(a), "");
  EXPECT_EQ(Extract(b), "");
  EXPECT_EQ(testing::ReadFile(dir_ + "stored.bin"), stored);
  EXPECT_EQ(testing::ReadFile(dir_ + "compressed.bin"), compressed);
}

TEST_F(ExtractBinaryTest, CreatesSubfoldersAndRemovesEverythingAgain) {
  const TocEntry a = Add("pkg/sub/a.pyc", ToBytes("A"), false);
  const TocEntry b = Add("pkg/b.pyc", ToBytes("B"), true);
  EXPECT_EQ(Extract(a), "");
  EXPECT_EQ(Extract(b), "");
  EXPECT_EQ(testing::ReadFile(dir_ + "pkg/sub/a.pyc"), ToBytes("A"));
  EXPECT_EQ(testing::ReadFile(dir_ + "pkg/b.pyc"), ToBytes("B"));
  created_.RemoveAll();
  EXPECT_FALSE(fs::exists(fs::path(dir_)));
}

TEST_F(ExtractBinaryTest, ALaterEntryOfTheSameNameReplacesTheFile) {
  const TocEntry first = Add("dup", ToBytes("first, longer"), false);
  const TocEntry second = Add("dup", ToBytes("second"), false);
  EXPECT_EQ(Extract(first), "");
  EXPECT_EQ(Extract(second), "");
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
