// Unit tests of the native CRC module's pool (crc_pool.h): batches of real
// files in a temporary directory, read ahead by its threads and handed out
// in list order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "crc_pool.h"
#include "test_files.h"

namespace vesk_crc {
namespace {

using vesk::testing::Bytes;
using vesk::testing::RandomBytes;
using vesk::testing::TempDir;
using vesk::testing::WriteFile;
using namespace std::chrono_literals;

std::uint32_t ZlibCrc(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// What a file of a batch should come out as.
struct Expected {
  Outcome::Kind kind;
  std::uint32_t crc = 0;  // kind Done
  int error = 0;          // otherwise
  std::int64_t size = 0;  // kind Done
};

Expected Crc(const Bytes& data) {
  return {Outcome::Kind::Done, ZlibCrc(data), 0, static_cast<std::int64_t>(data.size())};
}

// One list of files for a batch: the names live as long as the list.
struct FileList {
  std::vector<std::string> names;
  std::vector<Expected> expected;

  void Add(std::string name, Expected outcome) {
    names.push_back(std::move(name));
    expected.push_back(outcome);
  }
  std::vector<const char*> Names() const {
    std::vector<const char*> pointers;
    for (const std::string& name : names) pointers.push_back(name.c_str());
    return pointers;
  }
};

FileDescriptor OpenDirectory(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Every outcome of the batch, in the order the pool hands them out, as
// long as none takes longer than the timeout.
std::vector<Outcome> TakeAll(CrcPool& pool, Batch& batch,
                             std::chrono::milliseconds timeout = 60s) {
  std::vector<Outcome> outcomes;
  Outcome out;
  while (pool.next(batch, out, timeout)) outcomes.push_back(out);
  return outcomes;
}

void ExpectOutcomes(const std::vector<Outcome>& outcomes, const FileList& list) {
  ASSERT_EQ(outcomes.size(), list.expected.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Expected& expected = list.expected[i];
    EXPECT_EQ(outcomes[i].kind, expected.kind) << list.names[i];
    if (expected.kind == Outcome::Kind::Done) {
      EXPECT_EQ(outcomes[i].crc, expected.crc) << list.names[i];
      EXPECT_EQ(outcomes[i].status.size, expected.size) << list.names[i];
    } else {
      EXPECT_EQ(outcomes[i].error, expected.error) << list.names[i];
    }
  }
}

// A directory of files of many sizes around the block and the chunk, with
// a missing file, a directory, a FIFO and (when `large`) a file the pool
// shares among its workers between them.
FileList MakeDirectory(const std::filesystem::path& top, unsigned seed, bool large) {
  std::filesystem::create_directories(top);
  FileList list;
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 70000,
                               kChunkLength - 1, kChunkLength, kChunkLength + 1,
                               2 * kChunkLength + 5, 3 * kChunkLength, 5 * kChunkLength + 77};
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : sizes) {
      const std::string name = "f" + std::to_string(list.names.size());
      const Bytes data = RandomBytes(size, seed + static_cast<unsigned>(list.names.size()));
      WriteFile(top / name, data);
      list.Add(name, Crc(data));
    }
    list.Add("missing", {Outcome::Kind::Failed, 0, ENOENT});
  }
  std::filesystem::create_directory(top / "dir");
  list.Add("dir", {Outcome::Kind::NotRegular, 0, EISDIR});
  EXPECT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  list.Add("fifo", {Outcome::Kind::NotRegular, 0, ENXIO});
  if (large) {
    const Bytes data = RandomBytes(kSplitMinimum + 3, seed);
    WriteFile(top / "large", data);
    list.names.insert(list.names.begin() + 5, "large");
    list.expected.insert(list.expected.begin() + 5, Crc(data));
  }
  return list;
}

// ---- batches in list order ----

std::string WorkersAndOrderName(
    const ::testing::TestParamInfo<std::tuple<unsigned, ReadOrder>>& test) {
  return std::to_string(std::get<0>(test.param)) + "_workers_" +
         (std::get<1>(test.param) == ReadOrder::Parallel ? "parallel" : "sequential");
}

// The same directories for every number of workers and order.
class PoolOrder : public ::testing::TestWithParam<std::tuple<unsigned, ReadOrder>> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    lists_ = new std::vector<FileList>;
    for (unsigned d = 0; d < 5; ++d)
      lists_->push_back(MakeDirectory(Directory(d), 10 * d, d == 1 || d == 3));
  }
  static void TearDownTestSuite() {
    delete lists_;
    delete dir_;
  }
  static std::string Directory(unsigned d) { return dir_->Path() / ("d" + std::to_string(d)); }

  static TempDir* dir_;
  static std::vector<FileList>* lists_;
};

TempDir* PoolOrder::dir_ = nullptr;
std::vector<FileList>* PoolOrder::lists_ = nullptr;

TEST_P(PoolOrder, SeveralBatchesAddedAheadComeOutEachInListOrder) {
  const auto [workers, order] = GetParam();
  const std::vector<FileList>& lists = *lists_;
  CrcPool pool(4096, workers);
  std::vector<std::shared_ptr<Batch>> batches;
  for (unsigned d = 0; d < lists.size(); ++d)
    batches.push_back(pool.add(lists[d].Names(), OpenDirectory(Directory(d)), 0, {}, order));
  for (std::size_t d = 0; d < lists.size(); ++d) {
    EXPECT_EQ(batches[d]->size(), lists[d].names.size());
    ExpectOutcomes(TakeAll(pool, *batches[d]), lists[d]);
  }
}

INSTANTIATE_TEST_SUITE_P(WorkersAndOrders, PoolOrder,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u),
                                            ::testing::Values(ReadOrder::Parallel,
                                                              ReadOrder::Sequential)),
                         WorkersAndOrderName);

TEST(Pool, MoreFilesThanItHoldsAheadKeepTheirOrder) {
  // Three lists whose files together outnumber the look-ahead window.
  TempDir dir;
  std::vector<FileList> lists(3);
  for (std::size_t d = 0; d < lists.size(); ++d) {
    for (std::size_t i = 0; i < kLookAhead / 2 + 100; ++i) {
      const std::string name = "d" + std::to_string(d) + "-" + std::to_string(i);
      const Bytes data = RandomBytes(i % 300, static_cast<unsigned>(d));
      WriteFile(dir.Path() / name, data);
      lists[d].Add(name, Crc(data));
    }
  }
  CrcPool pool(4096, 2);
  std::vector<std::shared_ptr<Batch>> batches;
  for (const FileList& list : lists)
    batches.push_back(
        pool.add(list.Names(), OpenDirectory(dir.Path()), 0, {}, ReadOrder::Parallel));
  for (std::size_t d = 0; d < lists.size(); ++d)
    ExpectOutcomes(TakeAll(pool, *batches[d]), lists[d]);
}

TEST(Pool, NamesWithoutADirectoryAreTakenAsTheyAre) {
  TempDir dir;
  const Bytes data = RandomBytes(5000, 1);
  WriteFile(dir.Path() / "f", data);
  FileList list;
  list.Add(dir.Path() / "f", Crc(data));
  list.Add("/dev/null", {Outcome::Kind::NotRegular, 0, ENXIO});
  list.Add(dir.Path() / "missing", {Outcome::Kind::Failed, 0, ENOENT});
  CrcPool pool(4096, 2);
  const auto batch = pool.add(list.Names(), FileDescriptor(), 0, {}, ReadOrder::Parallel);
  ExpectOutcomes(TakeAll(pool, *batch), list);
}

TEST(Pool, AnEmptyBatchHasNothingToTake) {
  CrcPool pool(4096, 2);
  const auto batch = pool.add({}, FileDescriptor(), 0, {}, ReadOrder::Parallel);
  EXPECT_EQ(batch->size(), 0u);
  Outcome out;
  EXPECT_FALSE(pool.next(*batch, out, 10ms));
}

// ---- what is never read ----

TEST(Pool, FifosAndDirectoriesAreNotRegularAndNeverRead) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.Path() / "dir");
  // A FIFO with bytes in it and a writer: a worker that opened it for
  // reading in earnest would take them, or wait.
  const FileDescriptor fifo(::open((dir.Path() / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo.IsOpen());
  ASSERT_EQ(::write(fifo.Get(), "data", 4), 4);
  const Bytes data = RandomBytes(3000, 2);
  WriteFile(dir.Path() / "f", data);
  FileList list;
  for (int i = 0; i < 3; ++i) {
    list.Add("fifo", {Outcome::Kind::NotRegular, 0, ENXIO});
    list.Add("dir", {Outcome::Kind::NotRegular, 0, EISDIR});
    list.Add("f", Crc(data));
  }
  CrcPool pool(4096, 2);
  const auto batch = pool.add(list.Names(), OpenDirectory(dir.Path()), 0, {}, ReadOrder::Parallel);
  ExpectOutcomes(TakeAll(pool, *batch), list);
  char left[8] = {};
  EXPECT_EQ(::read(fifo.Get(), left, sizeof left), 4);
  EXPECT_EQ(std::string(left, 4), "data");
}

TEST(Pool, MissingAndUnreachableFilesFailWithTheirErrno) {
  TempDir dir;
  WriteFile(dir.Path() / "plain", Bytes{'x'});
  ASSERT_EQ(::symlink("plain", (dir.Path() / "link").c_str()), 0);
  FileList list;
  list.Add("missing", {Outcome::Kind::Failed, 0, ENOENT});
  list.Add("plain/below", {Outcome::Kind::Failed, 0, ENOTDIR});
  list.Add("link", {Outcome::Kind::Failed, 0, ELOOP});  // links not followed
  list.Add("plain", Crc(Bytes{'x'}));
  CrcPool pool(4096, 2);
  const auto batch =
      pool.add(list.Names(), OpenDirectory(dir.Path()), O_NOFOLLOW, {}, ReadOrder::Parallel);
  ExpectOutcomes(TakeAll(pool, *batch), list);
}

TEST(Pool, DeferredFilesAreLeftForTheCaller) {
  TempDir dir;
  FileList list;
  std::set<FileId> deferred;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    const Bytes data = RandomBytes(100 + static_cast<std::size_t>(i), 3);
    WriteFile(dir.Path() / name, data);
    if (i % 9 == 4) {
      struct stat st {};
      ASSERT_EQ(::stat((dir.Path() / name).c_str(), &st), 0);
      deferred.emplace(st.st_dev, st.st_ino);
      list.Add(name, {Outcome::Kind::Deferred});
    } else {
      list.Add(name, Crc(data));
    }
  }
  CrcPool pool(4096, 2);
  const auto batch = pool.add(list.Names(), OpenDirectory(dir.Path()), 0, std::move(deferred),
                              ReadOrder::Parallel);
  ExpectOutcomes(TakeAll(pool, *batch), list);
}

// ---- closing a batch ----

TEST(Pool, BatchClosedMidwayStopsAndThePoolGoesOn) {
  TempDir dir;
  FileList list;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "f" + std::to_string(i);
    const Bytes data = RandomBytes(3000, 4);
    WriteFile(dir.Path() / name, data);
    list.Add(name, Crc(data));
  }
  CrcPool pool(1024, 2);
  const auto first = pool.add(list.Names(), OpenDirectory(dir.Path()), 0, {}, ReadOrder::Parallel);
  const auto second = pool.add(list.Names(), OpenDirectory(dir.Path()), 0, {}, ReadOrder::Parallel);
  Outcome out;
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.next(*first, out, 60s));
    EXPECT_EQ(out.crc, list.expected[i].crc);
  }
  pool.close(*first);
  // What the consumer had already taken from the pool with the fifth comes
  // out in order (less than a run of them); then nothing more.
  std::size_t after = 0;
  while (pool.next(*first, out, 10ms)) {
    ASSERT_LT(5 + after, list.expected.size());
    EXPECT_EQ(out.crc, list.expected[5 + after].crc);
    ++after;
  }
  EXPECT_LT(after, kWakeRun);
  pool.close(*first);  // again: nothing more to stop
  EXPECT_FALSE(pool.next(*first, out, 0ms));
  // The next batch, added before the close, and one added after it.
  ExpectOutcomes(TakeAll(pool, *second), list);
  const auto third = pool.add(list.Names(), OpenDirectory(dir.Path()), 0, {}, ReadOrder::Parallel);
  ExpectOutcomes(TakeAll(pool, *third), list);
}

TEST(Pool, BatchClosedBeforeAnythingIsTaken) {
  TempDir dir;
  const Bytes data = RandomBytes(1000, 5);
  WriteFile(dir.Path() / "f", data);
  FileList list;
  for (int i = 0; i < 50; ++i) list.Add("f", Crc(data));
  CrcPool pool(4096, 3);
  for (int round = 0; round < 20; ++round) {
    const auto batch =
        pool.add(list.Names(), OpenDirectory(dir.Path()), 0, {}, ReadOrder::Parallel);
    pool.close(*batch);
    Outcome out;
    EXPECT_FALSE(pool.next(*batch, out, 0ms));
  }
}

// A file of holes, read fast yet far too large to be read in a test: only a
// close that stops the reads under way lets such a test end.
std::string SparseHugeFile(const std::filesystem::path& path) {
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.IsOpen());
  EXPECT_EQ(::ftruncate(fd.Get(), std::int64_t{1} << 40), 0);
  return path.string();
}

class PoolWorkers : public ::testing::TestWithParam<unsigned> {};

TEST_P(PoolWorkers, CloseStopsTheReadOfAHugeFileUnderWay) {
  TempDir dir;
  FileList list;
  list.Add(SparseHugeFile(dir.Path() / "huge"), {});
  CrcPool pool(131072, GetParam());
  const auto batch = pool.add(list.Names(), FileDescriptor(), 0, {}, ReadOrder::Parallel);
  Outcome out;
  EXPECT_FALSE(pool.next(*batch, out, 200ms));  // still being read
  pool.close(*batch);
  EXPECT_FALSE(pool.next(*batch, out, 0ms));
}

// ---- progress of a large file ----

TEST_P(PoolWorkers, InFlightTellsHowFarALargeFileHasCome) {
  TempDir dir;
  const Bytes small = RandomBytes(100, 6);
  WriteFile(dir.Path() / "small", small);
  FileList list;
  list.Add(SparseHugeFile(dir.Path() / "huge"), {});
  list.Add((dir.Path() / "small").string(), Crc(small));
  CrcPool pool(131072, GetParam());
  pool.track_progress();
  const auto batch = pool.add(list.Names(), FileDescriptor(), 0, {}, ReadOrder::Parallel);

  std::vector<InFlight> files = pool.in_flight();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((files.empty() || files[0].done == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    files = pool.in_flight();
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, list.names[0]);
  EXPECT_EQ(files[0].size, std::uint64_t{1} << 40);
  EXPECT_GT(files[0].done, 0u);
  EXPECT_LT(files[0].done, files[0].size);
  // It only grows.
  std::this_thread::sleep_for(20ms);
  const std::vector<InFlight> later = pool.in_flight();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_GE(later[0].done, files[0].done);

  pool.close(*batch);
  EXPECT_TRUE(pool.in_flight().empty());  // a closed batch's files are forgotten
}

TEST_P(PoolWorkers, InFlightIsEmptyWhenProgressIsNotFollowed) {
  TempDir dir;
  FileList list;
  list.Add(SparseHugeFile(dir.Path() / "huge"), {});
  CrcPool pool(131072, GetParam());
  const auto batch = pool.add(list.Names(), FileDescriptor(), 0, {}, ReadOrder::Parallel);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(pool.in_flight().empty());
  pool.close(*batch);
}

TEST_P(PoolWorkers, FilesReadToTheirEndAreNoLongerInFlight) {
  TempDir dir;
  const Bytes large = RandomBytes(kTrackMinimum + 5, 7);
  WriteFile(dir.Path() / "large", large);
  FileList list;
  list.Add((dir.Path() / "large").string(), Crc(large));
  CrcPool pool(131072, GetParam());
  pool.track_progress();
  const auto batch = pool.add(list.Names(), FileDescriptor(), 0, {}, ReadOrder::Parallel);
  ExpectOutcomes(TakeAll(pool, *batch), list);
  EXPECT_TRUE(pool.in_flight().empty());
}

// ---- waking the workers ----

// count small files named prefix0, prefix1, ... in top.
FileList SmallFiles(const std::filesystem::path& top, const std::string& prefix,
                    std::size_t count) {
  FileList list;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    const Bytes data = RandomBytes(2048 + i, static_cast<unsigned>(i));
    WriteFile(top / name, data);
    list.Add(name, Crc(data));
  }
  return list;
}

// A pool that has read a batch whose outcomes wait untaken, more of them
// than the readers keep ahead of the consumer at the least, its workers
// asleep; then small batches added, too few files in all for a worker to
// be woken for them at once.
struct SleepingPool {
  SleepingPool(unsigned workers, ReadOrder order) : pool(4096, workers) {
    ahead = SmallFiles(dir.Path(), "a", kWakeMargin + 4);
    small = SmallFiles(dir.Path(), "s", 2);
    first = pool.add(ahead.Names(), OpenDirectory(dir.Path()), 0, {}, order);
    std::this_thread::sleep_for(200ms);  // read by now, the workers asleep
    for (std::size_t i = 0; i < kWakeUnstarted / small.names.size() - 1; ++i)
      later.push_back(pool.add(small.Names(), OpenDirectory(dir.Path()), 0, {}, order));
  }
  TempDir dir;
  FileList ahead;
  FileList small;
  CrcPool pool;
  std::shared_ptr<Batch> first;
  std::vector<std::shared_ptr<Batch>> later;
};

class PoolWaking : public ::testing::TestWithParam<std::tuple<unsigned, ReadOrder>> {};

TEST_P(PoolWaking, SmallBatchesAddedWhileTheWorkersSleepComeOutInOrder) {
  SleepingPool sleeping(std::get<0>(GetParam()), std::get<1>(GetParam()));
  ASSERT_GE(sleeping.later.size(), 3u);
  ExpectOutcomes(TakeAll(sleeping.pool, *sleeping.first, 10s), sleeping.ahead);
  for (const auto& batch : sleeping.later)
    ExpectOutcomes(TakeAll(sleeping.pool, *batch, 10s), sleeping.small);
}

TEST_P(PoolWaking, AConsumerWaitingForASmallBatchHasItRead) {
  // The last batch first, while the outcomes of the first still wait: no
  // worker was woken for it, nor was one woken by a take.
  SleepingPool sleeping(std::get<0>(GetParam()), std::get<1>(GetParam()));
  ASSERT_GE(sleeping.later.size(), 3u);
  ExpectOutcomes(TakeAll(sleeping.pool, *sleeping.later.back(), 10s), sleeping.small);
  // One closed unread: the rest still come out.
  sleeping.pool.close(*sleeping.later[1]);
  ExpectOutcomes(TakeAll(sleeping.pool, *sleeping.first, 10s), sleeping.ahead);
  for (std::size_t i = 0; i + 1 < sleeping.later.size(); ++i) {
    if (i != 1) ExpectOutcomes(TakeAll(sleeping.pool, *sleeping.later[i], 10s), sleeping.small);
  }
}

INSTANTIATE_TEST_SUITE_P(WorkersAndOrders, PoolWaking,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u),
                                            ::testing::Values(ReadOrder::Parallel,
                                                              ReadOrder::Sequential)),
                         WorkersAndOrderName);

INSTANTIATE_TEST_SUITE_P(OneOrSeveral, PoolWorkers, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& test) {
                           return std::to_string(test.param) + "_workers";
                         });

// ---- a file shared in chunks ----

TEST(SharedFile, ChunksCompletedInAnyOrderFoldIntoTheFilesCrc) {
  TempDir dir;
  const Bytes data = RandomBytes(5 * 4096 + 77, 8);
  WriteFile(dir.Path() / "f", data);
  FileDescriptor fd(::open((dir.Path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.IsOpen());
  struct stat st {};
  ASSERT_EQ(::fstat(fd.Get(), &st), 0);
  SharedFile file(7, std::move(fd), st, 4096);
  EXPECT_EQ(file.index(), 7u);
  EXPECT_EQ(file.expected_size(), data.size());

  struct Chunk {
    std::size_t number;
    std::uint32_t crc;
    std::uint64_t count;
  };
  std::vector<Chunk> chunks;
  BlockBuffer buffer(1000);  // a block that does not divide the chunk
  const std::atomic<bool> go_on{false};
  while (file.has_chunk()) {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool to_end = false;
    const std::size_t number = file.take(offset, length, to_end);
    EXPECT_EQ(offset, number * 4096);
    Chunk chunk{number, 0, 0};
    ASSERT_TRUE(buffer.ready());
    ASSERT_EQ(crc_range(file.fd(), offset, length, to_end, file.expected_size(), buffer, chunk.crc,
                        chunk.count, go_on),
              0);
    chunks.push_back(chunk);
  }
  ASSERT_EQ(chunks.size(), 5u);  // the last one reads on to the end
  EXPECT_EQ(chunks.back().count, 4096u + 77u);
  std::reverse(chunks.begin(), chunks.end());
  for (const Chunk& chunk : chunks) {
    EXPECT_FALSE(file.finished());
    file.complete(chunk.number, chunk.crc, chunk.count, 0);
  }
  EXPECT_TRUE(file.finished());
  const Outcome out = file.outcome();
  EXPECT_EQ(out.kind, Outcome::Kind::Done);
  EXPECT_EQ(out.crc, ZlibCrc(data));
  EXPECT_EQ(out.status.size, static_cast<std::int64_t>(data.size()));
}

TEST(SharedFile, AFailedChunkFailsTheFileAndEndsTheHandingOut) {
  TempDir dir;
  WriteFile(dir.Path() / "f", RandomBytes(4 * 4096, 9));
  FileDescriptor fd(::open((dir.Path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.IsOpen());
  struct stat st {};
  ASSERT_EQ(::fstat(fd.Get(), &st), 0);
  SharedFile file(0, std::move(fd), st, 4096);
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool to_end = false;
  const std::size_t first = file.take(offset, length, to_end);
  const std::size_t second = file.take(offset, length, to_end);
  file.complete(second, 0, 0, EIO);
  EXPECT_FALSE(file.has_chunk());
  EXPECT_FALSE(file.finished());  // the first chunk is still being read
  file.complete(first, 0, 4096, 0);
  EXPECT_TRUE(file.finished());
  const Outcome out = file.outcome();
  EXPECT_EQ(out.kind, Outcome::Kind::Failed);
  EXPECT_EQ(out.error, EIO);
}

TEST(ChunkLength, AWholeNumberOfBlocksNearTheChunk) {
  for (const std::size_t bufsize : {std::size_t{1}, std::size_t{4096}, std::size_t{100000},
                                    std::size_t{131072}, std::size_t{3} << 20}) {
    const std::uint64_t length = chunk_length_for(bufsize);
    EXPECT_EQ(length % bufsize, 0u) << bufsize;
    EXPECT_GE(length, bufsize) << bufsize;
    EXPECT_LE(length, std::max<std::uint64_t>(kChunkLength, bufsize)) << bufsize;
  }
  EXPECT_EQ(chunk_length_for(131072), kChunkLength);
}

}  // namespace
}  // namespace vesk_crc
