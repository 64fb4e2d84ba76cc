// The CRC-32 engine behind the vesk_crc extension module: plain C++, no
// interpreter. It reads files in blocks into a reused buffer, carries the
// CRC from block to block, and can work ahead on a list of files with a
// small pool of threads while the results are handed out in list order.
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
  };
  Kind kind = Kind::Done;
  std::uint32_t crc = 0;
  int error = 0;
  FileStatus status;  // kind Done: the open file's status
};

// A file's identity, to recognise files the caller is writing to meanwhile.
using FileId = std::pair<dev_t, ino_t>;

// Files at least this large are split into segments that several threads
// read at once; the segment CRCs are then combined in file order.
constexpr std::uint64_t kSplitMinimum = 16u << 20;
constexpr std::uint64_t kSegmentLength = 8u << 20;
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

// Owns one file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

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

// CRC of one open regular file in the calling thread, read into buffer; st
// is the file's status from its opening, handed on with the CRC.
Outcome crc_whole(int fd, const struct stat& st, BlockBuffer& buffer,
                  const std::atomic<bool>& stop);

// A large file being read by several threads, one segment each at a time.
// Completed segments are folded into the running CRC in file order, so at
// most one pending result per thread is held, whatever the file's size.
class SplitFile {
 public:
  SplitFile(std::size_t index, FileDescriptor fd, const struct stat& st);
  std::size_t index() const { return index_; }
  int fd() const { return fd_.get(); }
  bool has_segment() const { return error_ == 0 && next_ < segments_; }
  // Returns the segment number and its byte range; the last one reads on
  // to the end of the file, however long it has grown.
  std::size_t take(std::uint64_t& offset, std::uint64_t& length, bool& to_end);
  void complete(std::size_t segment, std::uint32_t crc, std::uint64_t count, int error);
  bool finished() const { return completed_ == next_ && (error_ != 0 || next_ == segments_); }
  Outcome outcome() const;

 private:
  std::size_t index_;
  FileDescriptor fd_;
  FileStatus status_;
  std::size_t segments_;
  std::size_t next_ = 0;
  std::size_t completed_ = 0;
  std::size_t folded_ = 0;
  std::uint32_t crc_ = 0;
  int error_ = 0;
  std::map<std::size_t, std::pair<std::uint32_t, std::uint64_t>> pending_;
};

// Computes the CRCs of a list of files ahead of the consumer on a fixed
// pool of threads; next() hands the outcomes out in list order. Every
// worker reads files: opening, reading and closing a small file takes
// longer than the consumer's own work on its outcome, so one worker alone
// would keep the consumer waiting.
class CrcBatch {
 public:
  CrcBatch(std::vector<std::string> paths, std::size_t bufsize, unsigned workers,
           std::set<FileId> deferred);
  ~CrcBatch();
  CrcBatch(const CrcBatch&) = delete;
  CrcBatch& operator=(const CrcBatch&) = delete;

  std::size_t size() const { return paths_.size(); }
  // Takes the outcome of the next file in list order when it is ready
  // within the timeout; false otherwise (or when every one was taken).
  bool next(Outcome& out, std::chrono::milliseconds timeout);

 private:
  void work();
  void read_segment(std::shared_ptr<SplitFile> split, BlockBuffer& buffer,
                    std::unique_lock<std::mutex>& lock);
  bool take_ready(std::chrono::milliseconds timeout);
  void start_files(std::size_t first, std::size_t last, BlockBuffer& buffer,
                   std::unique_lock<std::mutex>& lock);
  void publish(std::size_t index, const Outcome& outcome);

  const std::vector<std::string> paths_;
  const std::size_t bufsize_;
  const bool may_split_;
  const std::set<FileId> deferred_;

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
  // Large files with segments still to hand out, oldest first.
  std::deque<std::shared_ptr<SplitFile>> splits_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vesk_crc
