// Extraction into the private directory, and the clean-up at exit.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>

#include "cleanup.h"
#include "entry_reader.h"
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

// Follows an extracted entry through its life: its name is checked, a base directory is vetted, a
// locked private folder is made there, the content is written and verified, and the exit routine
// removes it again. The tests work on real files in temporary directories and compare messages
// word for word. An open folder handle stands for a running launcher, so assigning an empty
// FileDescriptor is how a test makes a folder look abandoned. ExtractBinaryTest,
// CopyStoredEntryTest and CleanUpTest each prepare such a state in SetUp and offer helpers that
// return the messages.
TEST(IsSafeEntryName, AcceptsNamesThatStayInside) {
  for (const char* name : {"libpython3.11.so.1.0", "encodings/utf_8.pyc", "a/b/c", "..x", "x..",
                           ".hidden", "100%", "sp ace"})
    EXPECT_TRUE(IsSafeEntryName(name)) << name;
}

// The check goes part by part and does not resolve the path: "a/.." would stay inside and is still
// refused, as is any empty part, such as the one after the slash in "a/". Dots count only when
// they are the whole part, which is why "..x" passes in the test above.
TEST(IsSafeEntryName, RefusesNamesThatCouldLeaveOrAreEmpty) {
  for (const char* name : {"", "/tmp/x", "../x", "a/../../x", "..", ".", "a/./b", "a//b", "a/",
                           "/", "a/.."})
    EXPECT_FALSE(IsSafeEntryName(name)) << name;
}

TEST(CandidateBases, StartWithTheTemporaryDirectoryThenTmp) {
  const std::vector<std::string> candidates = CandidateBases();
  // Fatal, because the next line reads the first element.
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates[0], TemporaryDirectory());
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), "/tmp/"), candidates.end());
}

TEST(MakeExtractionPlace, ADirectoryWithAColonIsUsedLikeAnyOther) {
  // The search path is handed to the interpreter as a list, not through a
  // ":"-separated variable.
  TempDir dir;
  fs::create_directory(dir.Path() / "a:b");
  const std::string base = (dir.Path() / "a:b").string() + "/";
  std::string failedBase, error;
  const std::optional<ExtractionPlace> place = MakeExtractionPlace({base}, failedBase, error);
  ASSERT_TRUE(place) << failedBase << ": " << error;
  // The base keeps its closing slash, so a folder name can be appended to it directly.
  EXPECT_EQ(place->base.path, base);
  EXPECT_TRUE(fs::is_directory(dir.Path() / "a:b" / place->folder.name));
}

// A directory made for a test, open, whose mode the test sets.
struct OpenedBase {
  TempDir dir;
  // gtest's ASSERT macros cannot be used in a function that returns a value, so a failure is
  // recorded with EXPECT and an unopened directory is returned. The directory lives as long as
  // this object, which must therefore outlast the result.
  TrustedDirectory Open() {
    std::string error;
    std::optional<TrustedDirectory> base = OpenTrustedDirectory(dir.Path().string(), error);
    EXPECT_TRUE(base) << error;
    return base ? std::move(*base) : TrustedDirectory{};
  }
};

TEST(OpenTrustedDirectory, AcceptsPrivateAndStickyDirectoriesResolvingLinks) {
  OpenedBase base;
  fs::create_directory(base.dir.Path() / "sticky");
  // Everyone may write here, but the sticky bit stops users from renaming or deleting entries that
  // belong to others, so this mode is accepted where the same one without the bit is refused.
  fs::permissions(base.dir.Path() / "sticky", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory_symlink(base.dir.Path() / "sticky", base.dir.Path() / "link");
  std::string error;
  const auto opened = OpenTrustedDirectory((base.dir.Path() / "link").string(), error);
  ASSERT_TRUE(opened) << error;
  // The reported path is that of the target, not of the link, and gains a closing slash.
  EXPECT_EQ(opened->path, (base.dir.Path() / "sticky").string() + "/");
  EXPECT_TRUE(opened->handle.IsOpen());
  EXPECT_TRUE(OpenTrustedDirectory("/", error)) << error;
}

// A directory is no better than those above it: whoever may write to "open" can replace "below".
// Both modes, 0777 and 0770, lack the sticky bit, and write permission for the group alone is
// enough for a refusal.
TEST(OpenTrustedDirectory, RefusesADirectoryOthersMayChangeOrAnyAboveIt) {
  struct Case {
    fs::perms mode;
    const char* reason;
  };
  for (const Case c : {Case{fs::perms::all, "others may write to it"},
                       Case{fs::perms::owner_all | fs::perms::group_all, "others may write to it"}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << std::oct << static_cast<int>(c.mode));
    OpenedBase base;
    const fs::path open = base.dir.Path() / "open";
    fs::create_directories(open / "below");
    // Set after creation, since the mode given when a directory is made is reduced by the umask,
    // while this call sets it exactly.
    fs::permissions(open, c.mode);
    for (const fs::path& path : {open, open / "below"}) {
      std::string error;
      EXPECT_FALSE(OpenTrustedDirectory(path.string(), error)) << path;
      // The message names the directory at fault, so asking for "open/below" still reports "open".
      EXPECT_EQ(error, open.string() + ": " + c.reason);
    }
  }
}

TEST(OpenTrustedDirectory, RefusesAnotherUsersDirectory) {
  // Only a privileged process may change a file's owner, so the case cannot be set up otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  OpenedBase base;
  const fs::path theirs = base.dir.Path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(OpenTrustedDirectory(theirs.string(), error));
  EXPECT_EQ(error, theirs.string() + ": belongs to another user");
}

TEST(MakeLockedDirectory, IsFreshHiddenPrivateAndLockedWhileOpen) {
  OpenedBase opened;
  TrustedDirectory base = opened.Open();
  std::string error;
  // Both folders are made in the same base while the first is still held, so the second call has
  // to come up with another name.
  auto first = MakeLockedDirectory(base.handle.Get(), kPrivateFolderPrefix, kPrivateFolderDigits, error);
  auto second = MakeLockedDirectory(base.handle.Get(), kPrivateFolderPrefix, kPrivateFolderDigits, error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_NE(first->name, second->name);
  EXPECT_TRUE(IsPrivateFolderName(first->name)) << first->name;
  const fs::path path = opened.dir.Path() / first->name;
  // Mode 0700: the owner has full access, group and others none.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
  // Held: a sweep leaves it; given up: a sweep removes it.
  EXPECT_FALSE(RemoveIfAbandoned(base.handle.Get(), first->name));
  // Assigning an empty descriptor closes the old one, and the lock goes with it. Nothing else
  // about the folder changes, so the different answer of the next call comes from the lock alone.
  first->handle = FileDescriptor();
  EXPECT_TRUE(RemoveIfAbandoned(base.handle.Get(), first->name));
  EXPECT_FALSE(fs::exists(path));
}

// A name is the prefix ".vesk-" and exactly 12 lowercase hexadecimal digits. The refused names
// have 11 or 13 digits, a capital letter, too few characters, no leading dot, or a "g" in the last
// place. The sweep deletes by name, so a looser match could reach folders made by something else.
TEST(IsPrivateFolderName, TakesOnlyTheLaunchersOwnNames) {
  EXPECT_TRUE(IsPrivateFolderName(".vesk-0123456789ab"));
  for (const char* name : {".vesk-0123456789a", ".vesk-0123456789abc", ".vesk-0123456789aB",
                           ".vesk-AbCdEf", "vesk-0123456789ab", ".vesk-01234567890g"})
    EXPECT_FALSE(IsPrivateFolderName(name)) << name;
}

TEST(RemoveAbandonedFolders, RemovesOnlyThisUsersFoldersNobodyHolds) {
  OpenedBase opened;
  TrustedDirectory base = opened.Open();
  const int handle = base.handle.Get();
  std::string error;
  // Stays open to the end of the test, so its lock protects it from the sweep.
  auto live = MakeLockedDirectory(handle, kPrivateFolderPrefix, kPrivateFolderDigits, error);
  auto own = MakeLockedDirectory(handle, kPrivateFolderPrefix, kPrivateFolderDigits, error);
  auto abandoned = MakeLockedDirectory(handle, kPrivateFolderPrefix, kPrivateFolderDigits, error);
  ASSERT_TRUE(live && own && abandoned) << error;
  const fs::path gone = opened.dir.Path() / abandoned->name;
  // Nested folders make the removal work from the inside out, as a directory can be removed only
  // when it is empty.
  fs::create_directories(gone / "encodings" / "deeper");
  testing::WriteFile(gone / "encodings" / "deeper" / "a.pyc", ToBytes("x"));
  testing::WriteFile(gone / "lib.so", ToBytes("x"));
  // The link itself must be deleted and not followed; the check for /etc/passwd below would notice
  // a removal that went through it.
  fs::create_symlink("/etc", gone / "link");
  abandoned->handle = FileDescriptor();  // its run was killed
  // No longer locked, so nothing but the name passed to RemoveAbandonedFolders keeps this folder
  // from being removed.
  own->handle = FileDescriptor();        // the caller's own, by name
  fs::create_directory(opened.dir.Path() / ".vesk-ABCDEF");  // not a name of ours
  // The count covers removed folders, not the files in them: one of the four candidates goes.
  EXPECT_EQ(RemoveAbandonedFolders(handle, own->name), 1);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(fs::exists(opened.dir.Path() / live->name));
  EXPECT_TRUE(fs::exists(opened.dir.Path() / own->name));
  EXPECT_TRUE(fs::exists(opened.dir.Path() / ".vesk-ABCDEF"));
}

TEST(RemoveAbandonedFolders, LeavesAnotherUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  OpenedBase opened;
  TrustedDirectory base = opened.Open();
  std::string error;
  auto theirs = MakeLockedDirectory(base.handle.Get(), kPrivateFolderPrefix, kPrivateFolderDigits, error);
  ASSERT_TRUE(theirs) << error;
  // Unlocked first, so that ownership is the one thing left that can save the folder.
  theirs->handle = FileDescriptor();
  ASSERT_EQ(chown((opened.dir.Path() / theirs->name).c_str(), 65534, 65534), 0);
  EXPECT_EQ(RemoveAbandonedFolders(base.handle.Get(), ""), 0);
  EXPECT_TRUE(fs::exists(opened.dir.Path() / theirs->name));
}

// A package file with the given entries' data back to back from offset 0.
class ExtractBinaryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so the tests may rely on an open
  // base and folder.
  void SetUp() override {
    base_ = opened_.Open();
    std::string error;
    auto folder = MakeLockedDirectory(base_.handle.Get(), kPrivateFolderPrefix, kPrivateFolderDigits, error);
    ASSERT_TRUE(folder) << error;
    // Moved into a member so that the handle, and the lock with it, outlives this method. Only the
    // handle is moved out; the folder's name is still read below.
    folder_ = std::move(folder->handle);
    created_.SetFolder(base_.handle.Get(), folder_.Get(), folder->name);
    dir_ = base_.path + folder->name + "/";
    // Starts with extraction to disk; a test switches to memory by setting inMemory. The pointer
    // leads to a member of the fixture, so it stays valid for the whole test.
    target_ = {folder_.Get(), false, &memoryFiles_};
  }

  // Appends data to the package file and returns the entry describing it.
  TocEntry Add(const std::string& name, const Bytes& content, bool compress) {
    const Bytes stored = compress ? testing::Deflate(content) : content;
    // Must come before the insert below, as the current size of the data is the offset of the new
    // entry. After a first entry of 1 stored byte, the second gets offset 1.
    TocEntry entry = MakeEntry(kKindBinary, name, static_cast<std::int32_t>(data_.size()),
                               static_cast<std::int32_t>(stored.size()),
                               static_cast<std::int32_t>(content.size()), compress ? 1 : 0);
    data_.insert(data_.end(), stored.begin(), stored.end());
    // Taken over the uncompressed content, also for compressed entries. An empty entry takes no
    // room, so an entry added after it has the same offset and replaces its check value.
    crcs_[entry.dataOffset] = Crc32(0, content.data(), content.size());
    return entry;
  }

  // Extracts with the check value of the content added at the entry's offset.
  std::string Extract(const TocEntry& entry) { return ExtractChecked(entry, crcs_[entry.dataOffset]); }

  std::string ExtractChecked(const TocEntry& entry, std::uint32_t crc) {
    // Written anew for each extraction, so it holds whatever has been added up to now. Here the
    // package starts at offset 0 of the file, with nothing in front.
    testing::WriteFile(package_.Path() / "package", data_);
    std::optional<SelfFile> file = SelfFile::Open((package_.Path() / "package").string());
    MessageLog log;
    // The outcome goes to succeeded_ and the messages are returned, so a test can check one
    // without the other.
    succeeded_ = ExtractBinary(entry, crc, *file, 0, target_, created_, log.Receiver()) == Extraction::Done;
    return log.text;
  }

  // Extracts the entries in turn; none may report anything or fail.
  void ExtractQuietly(std::initializer_list<TocEntry> entries) {
    for (const TocEntry& entry : entries) {
      EXPECT_EQ(Extract(entry), "") << entry.name;
      EXPECT_TRUE(succeeded_) << entry.name;
    }
  }

  // Members are destroyed in reverse order, so this one, whose temporary directory contains the
  // folder, goes last, after the handles into it are closed.
  OpenedBase opened_;
  TempDir package_;
  TrustedDirectory base_;
  FileDescriptor folder_;
  std::string dir_;
  // Owns the memory files made during extraction. The links in the folder lead to these
  // descriptors, so they must stay open while the links are read.
  std::vector<FileDescriptor> memoryFiles_;
  ExtractionTarget target_;
  CreatedPaths created_;
  Bytes data_;
  // Check values by data offset, not by name, so two entries of the same name keep their own.
  std::map<std::int32_t, std::uint32_t> crcs_;
  bool succeeded_ = false;
};

TEST_F(ExtractBinaryTest, WritesStoredAndCompressedContentExactly) {
  // The length 14 is given because the zero byte would otherwise end the string after "stored".
  const Bytes stored = ToBytes(std::string("stored\0content", 14));
  const Bytes compressed(5000, 'z');
  const TocEntry a = Add("stored.bin", stored, false);
  const TocEntry b = Add("compressed.bin", compressed, true);
  ExtractQuietly({a, b});
  EXPECT_EQ(testing::ReadFile(dir_ + "stored.bin"), stored);
  EXPECT_EQ(testing::ReadFile(dir_ + "compressed.bin"), compressed);
}

TEST_F(ExtractBinaryTest, CreatesSubfoldersAndRemovesEverythingAgain) {
  // Neither "pkg" nor "pkg/sub" exists yet, so extraction has to make both; the next entry then
  // finds "pkg" already there.
  const TocEntry a = Add("pkg/sub/a.pyc", ToBytes("A"), false);
  const TocEntry b = Add("pkg/b.pyc", ToBytes("B"), true);
  ExtractQuietly({a, b});
  EXPECT_EQ(testing::ReadFile(dir_ + "pkg/sub/a.pyc"), ToBytes("A"));
  EXPECT_EQ(testing::ReadFile(dir_ + "pkg/b.pyc"), ToBytes("B"));
  // The folder itself goes too, which requires every file and subfolder in it to be removed first.
  created_.RemoveAll();
  EXPECT_FALSE(fs::exists(fs::path(dir_)));
}

TEST_F(ExtractBinaryTest, ALaterEntryOfTheSameNameReplacesTheFile) {
  // Longer than its successor on purpose: 13 bytes against 6. Writing over the old file without
  // emptying it would leave "onger" or similar remains behind the new content.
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
  // This is where "../escaped" would have landed, one level above the private folder.
  EXPECT_FALSE(fs::exists(opened_.dir.Path() / "escaped"));
}

TEST_F(ExtractBinaryTest, ReportsAnUnreadableEntryAndWritesNothing) {
  TocEntry entry = Add("broken", ToBytes("not zlib"), false);
  // The bytes were added as stored and are now declared compressed, so the zlib header is wrong.
  // The length of 100 is possible for 8 stored bytes, which lets the entry reach inflate instead
  // of being refused for its lengths.
  entry.compressionFlag = 1;
  entry.uncompressedLength = 100;
  EXPECT_EQ(Extract(entry),
            "Error -3 from inflate: incorrect header check\nError decompressing broken\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ExtractBinaryTest, ReportsAFileThePlatformRefuses) {
  // Harmless as an entry name, but longer than the 255 bytes that Linux file systems usually allow
  // for one name, so the refusal comes from the system and its reason is passed on.
  const std::string longName(300, 'n');
  const TocEntry entry = Add(longName, ToBytes("x"), false);
  EXPECT_EQ(Extract(entry), "Cannot create " + longName + ": File name too long\n");
}

TEST_F(ExtractBinaryTest, CopiesALargeStoredEntryBesideOthersExactly) {
  // The extra 17 bytes make the last piece of a copy done in blocks an incomplete one.
  Bytes large(3 * 1024 * 1024 + 17);
  // The first term repeats every 256 bytes; the second shifts the pattern by one for each 4096
  // bytes, so byte 0 is 0 and byte 4096 is 1. A repeated or swapped neighbouring block therefore
  // shows up.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  // With neighbours on both sides, a range that is off by one picks up "x" or "y" instead of going
  // unnoticed.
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
  // The package holds the 4 bytes of "four". The ranges run past its end, begin before it, and
  // begin exactly at its end, where not even one byte is left. A negative length is refused with
  // the message ReadEntry gives for it.
  for (const Case& c : {Case{0, 100, "Cannot read cut from the package\n"},
                        Case{-1, 1, "Cannot read cut from the package\n"},
                        Case{4, 1, "Cannot read cut from the package\n"},
                        Case{0, -1, "Could not allocate read buffer\n"}}) {
    SCOPED_TRACE(::testing::Message()
                 << "dataOffset " << c.dataOffset << ", storedLength " << c.storedLength);
    // Only fills the package; the entry it returns is ignored in favour of the one made by hand
    // with a bad range.
    Add("cut", ToBytes("four"), false);
    const TocEntry entry =
        MakeEntry(kKindBinary, "cut", c.dataOffset, c.storedLength, c.storedLength, 0);
    EXPECT_EQ(Extract(entry), c.message);
    // Without this the package would grow to 12 bytes by the third case, and offset 4 with length
    // 1 would be a valid range.
    data_.clear();
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// With no bytes to copy, the file must still be created, since its presence is part of what was
// packaged.
TEST_F(ExtractBinaryTest, AnEmptyStoredEntryMakesAnEmptyFile) {
  const TocEntry entry = Add("empty", Bytes(), false);
  EXPECT_EQ(Extract(entry), "");
  EXPECT_TRUE(fs::exists(dir_ + "empty"));
  EXPECT_EQ(fs::file_size(dir_ + "empty"), 0u);
}

TEST_F(ExtractBinaryTest, AStoredEntryWhoseContentDoesNotMatchItsCheckValueIsNamed) {
  const TocEntry entry = Add("lib.so", Bytes(300000, 'l'), false);
  // Flipping one bit guarantees a value different from the right one, whatever that is.
  EXPECT_EQ(ExtractChecked(entry, crcs_[entry.dataOffset] ^ 1),
            "Damaged entry lib.so: its content does not match its check value\n");
  EXPECT_FALSE(succeeded_);
}

// A compressed entry is inflated in memory first, so its check value can be compared before a file
// is made. The folder must therefore stay empty, which the test for a stored entry does not ask.
TEST_F(ExtractBinaryTest, ACompressedEntryIsCheckedBeforeAByteIsWritten) {
  const TocEntry entry = Add("data.bin", Bytes(5000, 'd'), true);
  EXPECT_EQ(ExtractChecked(entry, 0), "Damaged entry data.bin: its content does not match its check value\n");
  EXPECT_FALSE(succeeded_);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ExtractBinaryTest, InMemoryTheFolderLinksToTheContents) {
  target_.inMemory = true;
  const Bytes library(200000, 'L');
  const TocEntry a = Add("lib.so", library, false);
  const TocEntry b = Add("pkg/b.pyc", ToBytes("B"), true);
  ExtractQuietly({a, b});
  // One descriptor per entry, in the order of extraction, so index 0 below belongs to lib.so.
  ASSERT_EQ(memoryFiles_.size(), 2u);
  EXPECT_TRUE(fs::is_symlink(dir_ + "lib.so"));
  EXPECT_EQ(fs::read_symlink(dir_ + "lib.so"), DescriptorPath(memoryFiles_[0].Get()));
  // Reading follows the link into the memory file, so this checks the content and not just the
  // link.
  EXPECT_EQ(testing::ReadFile(dir_ + "lib.so"), library);
  EXPECT_EQ(testing::ReadFile(dir_ + "pkg/b.pyc"), ToBytes("B"));
  created_.RemoveAll();
  EXPECT_FALSE(fs::exists(fs::path(dir_)));
}

// The checked copy of a stored entry, into a file, a memory file and a pipe.
class CopyStoredEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.resize(600000);
    // A period of 251 does not divide any power of two, so blocks read from the wrong place differ
    // from the expected ones.
    for (std::size_t i = 0; i < source_.size(); ++i)
      source_[i] = static_cast<unsigned char>(i % 251);
    testing::WriteFile(dir_.Path() / "source", source_);
    file_ = SelfFile::Open((dir_.Path() / "source").string());
    ASSERT_TRUE(file_);
    // Gives the file a known position other than the start; a later test reads from it to show
    // that copying did not move it.
    ASSERT_TRUE(file_->Seek(5));
  }

  // Both lengths are the same and the package starts at 0, so an offset here is also an index into
  // source_. The messages are replaced on each call, not added to.
  CheckedCopy Copy(int to, std::int32_t offset, std::int32_t length, std::uint32_t crc,
                   std::string& messages) {
    MessageLog log;
    const CheckedCopy result = CopyStoredEntry(
        MakeEntry(kKindBinary, "lib", offset, length, length), *file_, 0, to, crc, log.Receiver());
    messages = log.text;
    return result;
  }

  std::uint32_t CrcOf(std::size_t offset, std::size_t length) const {
    return Crc32(0, source_.data() + offset, length);
  }

  Bytes Slice(std::size_t offset, std::size_t length) const {
    return Bytes(source_.begin() + static_cast<std::ptrdiff_t>(offset),
                 source_.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }

  TempDir dir_;
  Bytes source_;
  std::optional<SelfFile> file_;
};

TEST_F(CopyStoredEntryTest, CopiesTheRangeExactlyAndLeavesThePositionAlone) {
  // A range inside the file, an empty one, and the whole file up to its last byte. The one open
  // file serves all three, so a copy that moved the position would also show in the read after the
  // loop.
  for (const auto& [offset, length] : {std::pair{1000, 550000}, std::pair{7, 0}, std::pair{0, 600000}}) {
    SCOPED_TRACE(::testing::Message() << "offset " << offset << ", length " << length);
    std::string error, messages;
    // A new memory file for each range, so nothing of an earlier copy remains in it.
    FileDescriptor memory = CreateMemoryFile("copy", error);
    ASSERT_TRUE(memory.IsOpen()) << error;
    EXPECT_EQ(Copy(memory.Get(), offset, length, CrcOf(offset, length), messages), CheckedCopy::Done);
    EXPECT_EQ(messages, "");
    EXPECT_EQ(testing::ReadFile(DescriptorPath(memory.Get())), Slice(offset, length));
  }
  Bytes next(1);
  ASSERT_TRUE(file_->ReadExact(next.data(), 1));
  // Position 5 from SetUp is still current after three copies.
  EXPECT_EQ(next[0], source_[5]);
}

// The check value is complete only when the last byte has been copied, so a mismatch is found at
// the end. It is returned without a message; ExtractBinary is the one that names the damaged
// entry.
TEST_F(CopyStoredEntryTest, AWrongCheckValueIsAMismatchAfterTheWholeCopy) {
  std::string error, messages;
  FileDescriptor memory = CreateMemoryFile("copy", error);
  EXPECT_EQ(Copy(memory.Get(), 0, 300000, CrcOf(0, 300000) + 1, messages), CheckedCopy::Mismatch);
  EXPECT_EQ(messages, "");
}

TEST_F(CopyStoredEntryTest, BytesPastTheFilesEndAreNotRead) {
  std::string error, messages;
  FileDescriptor memory = CreateMemoryFile("copy", error);
  // The range ends at 604000 in a file of 600000 bytes. Although 1000 bytes could be read, none is
  // written, as the empty memory file shows: the range is refused as a whole. The check value
  // plays no part.
  EXPECT_EQ(Copy(memory.Get(), 599000, 5000, 0, messages), CheckedCopy::ReadFailed);
  EXPECT_EQ(messages, "Cannot read lib from the package\n");
  EXPECT_EQ(testing::ReadFile(DescriptorPath(memory.Get())), Bytes());
}

TEST_F(CopyStoredEntryTest, CopiesIntoAPipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The two objects take over the ends and close them, also when an assertion leaves the test
  // early.
  FileDescriptor reader(ends[0]), writer(ends[1]);
  std::string messages;
  // The copy finishes before anyone reads, so the length must fit into the pipe's buffer; with
  // more, this single thread would wait for itself.
  ASSERT_EQ(Copy(writer.Get(), 300, 4000, CrcOf(300, 4000), messages), CheckedCopy::Done);
  Bytes got(4000);
  std::size_t have = 0;
  // A read from a pipe may return less than was asked for, so it is repeated until all 4000 bytes
  // are there. The writing end is still open, so asking for more than was written would block.
  while (have < got.size()) {
    const ssize_t n = read(reader.Get(), got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, Slice(300, 4000));
}

TEST_F(CopyStoredEntryTest, AFailedWriteGivesTheSystemsReason) {
  // Opened for reading only, so the first write fails with the system's "Bad file descriptor".
  FileDescriptor readOnly(open((dir_.Path() / "source").c_str(), O_RDONLY));
  std::string messages;
  EXPECT_EQ(Copy(readOnly.Get(), 0, 10, CrcOf(0, 10), messages), CheckedCopy::WriteFailed);
  EXPECT_EQ(messages, "Cannot write lib: Bad file descriptor\n");
}

// The returned count includes the call that failed: with 5 successes the sixth call fails and the
// result is 6. With 19 the failure falls on call 20, and with 100 the limit ends the loop after 20
// successful calls.
TEST(ReleaseRepeatedly, CallsUntilAFailureAtMostTwentyTimes) {
  struct Case {
    int successes;
    int expectedCalls;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{5, 6}, Case{19, 20}, Case{100, 20}}) {
    SCOPED_TRACE(::testing::Message() << c.successes << " successes");
    int calls = 0;
    EXPECT_EQ(ReleaseRepeatedly([&] { return ++calls <= c.successes; }), c.expectedCalls);
    EXPECT_EQ(calls, c.expectedCalls);
  }
}

TEST(SharedLibrary, ReleasesItsOwnReferenceOnceOnly) {
  Dl_info info{};
  // Finds the file from which zlib is already loaded in this process, so the test needs no library
  // path of its own.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
  SharedLibrary library;
  std::string error;
  ASSERT_TRUE(library.Load(info.dli_fname, error)) << error;
  EXPECT_NE(library.FindSymbol("zlibVersion"), nullptr);
  EXPECT_EQ(library.FindSymbol("no_such_symbol_anywhere"), nullptr);
  // The first call gives back the reference taken by Load, the second has nothing left and returns
  // false, hence 2. If it kept succeeding, the loop would drop references held by the rest of the
  // process.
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
  // After a failed Load there is nothing to release, so the answer is false at once.
  EXPECT_FALSE(library.Release());
}

// The exit routine over a state built by hand.
class CleanUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CleanUp compares this with the running process, so it has to be set for files to be deleted.
    state_.ownerProcess = CurrentProcessId();
    TrustedDirectory base = opened_.Open();
    std::string error;
    auto folder = MakeLockedDirectory(base.handle.Get(), kPrivateFolderPrefix, kPrivateFolderDigits, error);
    ASSERT_TRUE(folder) << error;
    state_.extractionDir = base.path + folder->name + "/";
    state_.created.SetFolder(base.handle.Get(), folder->handle.Get(), folder->name);
    // Moved into the state so that the folder and its base stay open after this method; as locals
    // they would be closed here and the lock lost.
    state_.baseHandle = std::move(base.handle);
    state_.folderHandle = std::move(folder->handle);
  }

  // Writes the file without recording it in state_.created, so the clean-up can learn of it only
  // from the table. A subfolder in the name must already exist.
  void Extracted(const std::string& name) {
    testing::WriteFile(state_.extractionDir + name, ToBytes("x"));
  }

  std::string Run() {
    MessageLog log;
    CleanUp(state_, log.Receiver());
    return log.text;
  }

  OpenedBase opened_;
  RunState state_;
};

// No table was set, so the pointer is null. Even the private folder stays.
TEST_F(CleanUpTest, WithoutATableSaysSoAndDeletesNothing) {
  Extracted("kept");
  EXPECT_EQ(Run(), "Cannot read Table of Contents!\n");
  EXPECT_TRUE(fs::exists(state_.extractionDir + "kept"));
}

TEST_F(CleanUpTest, DeletesBinaryEntriesAndTheDirectoryOnly) {
  TableOfContents table;
  AppendTocEntry(table, MakeEntry(kKindBinary, "lib.so"));
  AppendTocEntry(table, MakeEntry(kKindScript, "script"));
  // Of the binary kind, but with an unsafe name. The file it points to is created below, in the
  // base directory, and must survive.
  AppendTocEntry(table, MakeEntry(kKindBinary, "../outside"));
  state_.table = std::make_unique<TableOfContents>(table);
  Extracted("lib.so");
  testing::WriteFile(opened_.dir.Path() / "outside", ToBytes("user's file"));
  testing::WriteFile(opened_.dir.Path() / "script", ToBytes("user's file"));
  EXPECT_EQ(Run(), "");
  EXPECT_FALSE(fs::exists(state_.extractionDir));
  EXPECT_TRUE(fs::exists(opened_.dir.Path() / "outside"));
  EXPECT_TRUE(fs::exists(opened_.dir.Path() / "script"));
}

// Each source of names covers what the other lacks: "unrecorded" is in the table alone,
// "recorded.zip" in the record alone. The folder can be removed only when empty, so its absence
// proves that both were used.
TEST_F(CleanUpTest, RemovesRecordedFilesAndThoseOfTheTableAlike) {
  TableOfContents table;
  AppendTocEntry(table, MakeEntry(kKindBinary, "lib.so"));
  AppendTocEntry(table, MakeEntry(kKindBinary, "sub/codec.pyc"));
  AppendTocEntry(table, MakeEntry(kKindBinary, "unrecorded"));
  state_.table = std::make_unique<TableOfContents>(table);
  state_.created.AddFile("lib.so");
  state_.created.AddDirectory("sub");
  state_.created.AddFile("sub/codec.pyc");
  state_.created.AddFile("recorded.zip");  // not in the table
  // Has to exist before the loop below writes sub/codec.pyc into it.
  fs::create_directory(state_.extractionDir + "sub");
  for (const char* name : {"lib.so", "sub/codec.pyc", "unrecorded", "recorded.zip"}) Extracted(name);
  EXPECT_EQ(Run(), "");
  EXPECT_FALSE(fs::exists(state_.extractionDir));
}

// An empty table is not the same as a missing one: there is no entry to walk through and no
// message, and the private folder, which is empty, is still removed.
TEST_F(CleanUpTest, AnEmptyTableDeletesNothingAndPrintsNothing) {
  state_.table = std::make_unique<TableOfContents>();
  EXPECT_EQ(Run(), "");
  EXPECT_FALSE(fs::exists(state_.extractionDir));
}

TEST_F(CleanUpTest, AMalformedRecordStopsTheWalkWithItsMessage) {
  TableOfContents table;
  AppendTocEntry(table, MakeEntry(kKindBinary, "before"));
  // Four zero bytes after a good record do not form a record. The walk has deleted "before" by the
  // time it meets them, and that deletion stands.
  table.insert(table.end(), {0, 0, 0, 0});
  state_.table = std::make_unique<TableOfContents>(table);
  Extracted("before");
  EXPECT_EQ(Run(), "Cannot read Table of Contents!\n");
  EXPECT_FALSE(fs::exists(state_.extractionDir + "before"));
}

TEST_F(CleanUpTest, AnotherProcessLeavesTheFilesAlone) {
  state_.table = std::make_unique<TableOfContents>();
  // Any number other than the current one will do. A forked child carries a copy of the state, and
  // its exit must not take away the files its parent is still using.
  state_.ownerProcess = CurrentProcessId() + 1;
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(fs::exists(state_.extractionDir));
}

}  // namespace
}  // namespace vesk
