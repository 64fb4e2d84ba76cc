// The CRC-32 engine behind the vesk_crc extension module: plain C++, no
// interpreter. It reads files in blocks into a reused buffer, carries the
// CRC from block to block, and can work ahead on a list of files with a
// small pool of threads while the results are handed out in list order.
//
// Files are read with pread, never mapped: on the machines measured, the
// first touch of each mapped page cost more than the copy it saves, and the
// mapped pages would count against the process's resident memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "file_descriptor.h"

namespace vesk_crc {

// What a file's status said when it was opened, before it was read: what a
// caller would otherwise have to ask the system for again.
struct FileStatus {
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;  // whole seconds, rounded down
  dev_t dev = 0;
  ino_t ino = 0;
};

FileStatus status_of(const struct stat& st);

// What became of one file.
struct Outcome {
  enum class Kind {
    Done,        // crc holds the file's CRC-32
    Failed,      // error holds the errno of the failed open or read
    NotRegular,  // a directory, FIFO, socket or device: never read
    NoMemory,    // the block buffer could not be allocated
    Deferred,    // left for the caller to compute at its turn
    Shrank,      // the file was cut short while it was read
  };
  Kind kind = Kind::Done;
  std::uint32_t crc = 0;
  int error = 0;
  FileStatus status;  // kind Done: the open file's status
};

// A file's identity, to recognise files the caller is writing to meanwhile.
using FileId = std::pair<dev_t, ino_t>;

// Files at least this large are read by every worker of a parallel batch
// at once, each taking the file's next chunk in turn; the chunk CRCs are
// then combined in file order. The workers so read one stretch of the file
// from start to end, which the kernel's read-ahead sees as one sequential
// stream (segments far apart, one per worker, would be several streams on
// one descriptor, and read-ahead would shrink to small requests).
constexpr std::uint64_t kSplitMinimum = 16u << 20;
// The length of a chunk when the block is smaller: a chunk is read in
// blocks of the caller's size, so the block stays the unit of every read.
// The workers' reads are then at most a chunk or so apart, within the
// kernel's read-ahead window even on a disk with the smallest usual one
// (128 KiB, doubled for sequential reading): larger chunks made the reads
// of such a disk more and smaller than those of one reader alone.
constexpr std::uint64_t kChunkLength = 256u << 10;
// How many files the pool may start ahead of the consumer. It bounds only
// the outcomes waiting to be taken (a few bytes each), never the buffers:
// those are one per worker. Large, so that a worker seldom has to sleep and
// be woken, which costs more than reading a small file.
constexpr std::size_t kLookAhead = 1024;
// A consumer that has to wait sleeps until its own outcome and the one this
// many places later are ready (or the list ends there): being woken costs
// more than reading a small file, so it is paid once per run of outcomes
// instead of once per file.
constexpr std::size_t kWakeRun = 32;
// How many files a worker takes on at once: the pool's lock is taken once
// per run of files instead of twice per file, which small files notice.
constexpr std::size_t kClaimRun = 8;

// Number of CPUs this process may run on.
unsigned usable_cpus();

// How a batch orders its reads.
enum class ReadOrder {
  // Several files at once, one per worker; a large file shared in chunks.
  Parallel,
  // One file at a time in list order, each read from start to end (larger
  // ones by every worker in chunks, in order): a spinning disk would seek
  // between files or distant parts of a file read at once. A file that is
  // wholly in the page cache needs no disk and is read as in parallel order.
  Sequential,
};

// True when the kernel reports the block device dev as rotational; false
// where it cannot tell (tmpfs, network and other virtual file systems).
bool rotational_device(dev_t dev);

// The order for reading files that lie beside path (in its directory).
ReadOrder read_order_beside(const std::string& path);

// The length of the chunks a file is shared in, for blocks of bufsize: a
// whole number of blocks.
std::uint64_t chunk_length_for(std::size_t bufsize);

// Every descriptor the engine opens is held by the launcher's owner type.
using vesk::FileDescriptor;

// The reused block buffer of one reader; memory is reserved on first use
// and only the pages a read touches become resident.
class BlockBuffer {
 public:
  explicit BlockBuffer(std::size_t size) : size_(size) {}
  // False when the memory cannot be had.
  bool ready();
  unsigned char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<unsigned char[]> data_;
};

// Opens path for reading. A FIFO must not hang the open, so it is opened
// non-blocking; anything but a regular file is then refused. Returns the
// outcome kind Done (file open, st filled), Failed or NotRegular.
Outcome open_regular(const std::string& path, FileDescriptor& fd, struct stat& st);

// CRC of the bytes from offset on, read in blocks of the buffer's size.
// With to_end, reading stops after the first block shorter than the buffer;
// otherwise after length bytes or a short block. count receives the number
// of bytes read. Returns 0 or an errno (ECANCELED when stop was raised).
int crc_range(int fd, std::uint64_t offset, std::uint64_t length, bool to_end,
              BlockBuffer& buffer, std::uint32_t& crc, std::uint64_t& count,
              const std::atomic<bool>& stop);

// Advises the kernel that fd is about to be read from start to end, so that
// it reads ahead in large requests.
void advise_sequential(int fd);

// True when every page of the file's first size bytes is in the page cache
// (cachestat, or before Linux 6.5 mincore on a mapping that is never read).
// False when the kernel does not tell, as it does not for a file that the
// caller may neither write nor owns.
bool wholly_cached(int fd, std::uint64_t size);

// After a read of fd that ended at end: ENODATA when the file is now
// shorter than expected_size (it was cut short while it was read), else 0.
// A file system whose sizes are only estimates (sysfs) keeps its size and
// so reads as before.
int shrink_error(int fd, std::uint64_t end, std::uint64_t expected_size);

// CRC of one open regular file in the calling thread, read into buffer; st
// is the file's status from its opening, handed on with the CRC.
Outcome crc_whole(int fd, const struct stat& st, BlockBuffer& buffer,
                  const std::atomic<bool>& stop);

// A file being read by several threads, each taking its next chunk in file
// order. Completed chunks are folded into the running CRC in file order, so
// at most one pending result per thread is held, whatever the file's size.
class SharedFile {
 public:
  SharedFile(std::size_t index, FileDescriptor fd, const struct stat& st,
             std::uint64_t chunk_length);
  std::size_t index() const { return index_; }
  int fd() const { return fd_.Get(); }
  std::uint64_t expected_size() const { return static_cast<std::uint64_t>(status_.size); }
  // Whether the next file of a sequential batch waits for this one.
  bool holds_sequence() const { return holds_sequence_; }
  void hold_sequence() { holds_sequence_ = true; }
  bool has_chunk() const { return error_ == 0 && next_ < chunks_; }
  // Returns the chunk number and its byte range; the last one reads on to
  // the end of the file, however long it has grown.
  std::size_t take(std::uint64_t& offset, std::uint64_t& length, bool& to_end);

  void complete(std::size_t chunk, std::uint32_t crc, std::uint64_t count, int error);
  bool finished() const { return completed_ == next_ && (error_ != 0 || next_ == chunks_); }
  Outcome outcome() const;

 private:
  std::size_t index_;
  FileDescriptor fd_;
  FileStatus status_;
  std::uint64_t chunk_length_;
  std::size_t chunks_;
  bool holds_sequence_ = false;
  std::size_t next_ = 0;
  std::size_t completed_ = 0;
  std::size_t folded_ = 0;
  std::uint32_t crc_ = 0;
  int error_ = 0;
  std::map<std::size_t, std::pair<std::uint32_t, std::uint64_t>> pending_;
};

// Computes the CRCs of a list of files ahead of the consumer on a fixed
// pool of threads; next() hands the outcomes out in list order. In parallel
// order every worker reads files: opening, reading and closing a small file
// takes longer than the consumer's own work on its outcome, so one worker
// alone would keep the consumer waiting. In sequential order one worker at
// a time takes the list on in order (the sequencer), every file of two
// chunks or more is read by all of them, chunk after chunk, and the next
// file is opened only when every read of the one before has returned; a
// file wholly in the page cache holds no one up.
class CrcBatch {
 public:
  CrcBatch(std::vector<std::string> paths, std::size_t bufsize, unsigned workers,
           std::set<FileId> deferred, ReadOrder order = ReadOrder::Parallel);
  ~CrcBatch();
  CrcBatch(const CrcBatch&) = delete;
  CrcBatch& operator=(const CrcBatch&) = delete;

  std::size_t size() const { return paths_.size(); }
  // Takes the outcome of the next file in list order when it is ready
  // within the timeout; false otherwise (or when every one was taken).
  bool next(Outcome& out, std::chrono::milliseconds timeout);

 private:
  void work();
  bool may_start_files() const;
  void read_chunk(SharedFile& file, BlockBuffer& buffer, std::unique_lock<std::mutex>* lock);
  void read_shared_chunk(std::shared_ptr<SharedFile> file, BlockBuffer& buffer,
                         std::unique_lock<std::mutex>& lock);
  bool take_ready(std::chrono::milliseconds timeout);
  void start_files(std::size_t first, std::size_t last, BlockBuffer& buffer,
                   std::unique_lock<std::mutex>& lock);
  void publish(std::size_t index, const Outcome& outcome);

  const std::vector<std::string> paths_;
  const std::size_t bufsize_;
  const std::set<FileId> deferred_;
  const ReadOrder order_;
  const std::uint64_t chunk_length_;
  // Files at least this large are shared; none when there is one worker.
  const std::uint64_t share_minimum_;

  // The consumer's side: outcomes taken from the pool, not yet handed out.
  std::mutex consumer_mutex_;
  std::deque<Outcome> taken_;

  std::mutex mutex_;
  std::condition_variable work_ready_;    // workers wait for work or room
  std::condition_variable result_ready_;  // the consumer waits for its file
  std::vector<Outcome> outcomes_;
  std::vector<bool> ready_;
  std::size_t next_to_start_ = 0;
  std::size_t next_to_take_ = 0;
  unsigned workers_waiting_ = 0;
  bool consumer_waiting_ = false;
  std::size_t wake_at_ = 0;  // while the consumer waits: the last outcome of its run
  // In sequential order: a worker is taking files on in list order.
  bool sequencer_busy_ = false;
  // Shared files that hold the sequence and are not yet read to the end:
  // in sequential order the next file is started only when there are none.
  std::size_t sequence_holders_ = 0;
  // Shared files with chunks still to hand out, oldest first.
  std::deque<std::shared_ptr<SharedFile>> shared_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vesk_crc
