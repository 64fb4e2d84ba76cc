// The pool of the vesk_crc engine (plain C++, no interpreter): it works
// ahead on lists of files with a small pool of threads, sharing a large file
// among them in chunks, while the outcomes are handed out in list order.
// One file's reading is file_crc.h's.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_crc.h"

namespace vesk_crc {

// A file's identity, to recognise files the caller is writing to meanwhile.
using FileId = std::pair<dev_t, ino_t>;

// Files at least this large are read by every worker of a parallel batch
// at once, each taking the file's next chunk in turn; the chunk CRCs are
// then combined in file order. The workers so read one stretch of the file
// from start to end, which the kernel's read-ahead sees as one sequential
// stream (segments far apart, one per worker, would be several streams on
// one descriptor, and read-ahead would shrink to small requests).
constexpr std::uint64_t kSplitMinimum = 16u << 20;
// How many files the pool may start ahead of the consumer. It bounds only
// the outcomes waiting to be taken (a few bytes each), never the buffers:
// those are one per worker. Large, so that a worker seldom has to sleep and
// be woken, which costs more than reading a small file.
constexpr std::size_t kLookAhead = 1024;
// A consumer that has to wait in a long list sleeps until its own outcome
// and the one this many places later are ready: being woken costs more than
// reading a small file, so it is paid once per run of outcomes instead of
// once per file. In a list shorter than that (a small directory) it is woken
// for its own outcome: waiting for the rest would only delay its lines.
constexpr std::size_t kWakeRun = 32;
// How many files a worker takes on at once: the pool's lock is taken once
// per run of files instead of twice per file, which small files notice.
constexpr std::size_t kClaimRun = 8;
// A sleeping worker is woken for files added or left unstarted only when
// they are worth it. While no worker is awake: at least this many of them,
// or any at all when the consumers are near (fewer than kWakeMargin
// outcomes started ahead of them, or one about to wait: the readers must
// stay ahead). While one is, it takes them on after its run, and another
// is woken only for this many in parallel order (in sequential order it
// would find them taken). A worker woken for the few files of one small
// directory costs more in the waking than it reads; so a few small
// directories queued ahead go to one worker at once, and the consumer,
// which adds them, wakes it once for all of them.
constexpr std::size_t kWakeUnstarted = 32;
constexpr std::size_t kWakeMargin = 8;
// A worker that has read this many bytes of its run wakes a sleeping one
// for the files still unstarted: a run of large files is worth sharing
// however few files are left.
constexpr std::uint64_t kWakeBytes = 1u << 20;

class Batch;

// Files at least this large are followed while they are read, when a pool
// is asked to (CrcPool::track_progress): a progress display can then show
// the share of such a file done before its outcome comes.
constexpr std::uint64_t kTrackMinimum = 16u << 20;

// How far the reading of one followed file has come. The readers add to
// done as each block is read; the consumer's thread reads it (relaxed: a
// display needs no exact moment). The name is where the batch's caller
// keeps it, and is only looked at while the batch is not cancelled.
struct FileProgress {
  FileProgress(std::shared_ptr<Batch> owner, const char* file_name, std::uint64_t file_size)
      : batch(std::move(owner)), name(file_name), size(file_size) {}
  const std::shared_ptr<Batch> batch;
  const char* const name;
  const std::uint64_t size;
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> finished{false};
};

// A followed file as in_flight() reports it.
struct InFlight {
  std::string name;
  std::uint64_t done;
  std::uint64_t size;
};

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

// The length of the chunks a file is shared in, for blocks of bufsize: a
// whole number of blocks.
std::uint64_t chunk_length_for(std::size_t bufsize);

// A file being read by several threads, each taking its next chunk in file
// order. Completed chunks are folded into the running CRC in file order, so
// at most one pending result per thread is held, whatever the file's size.
class SharedFile {
 public:
  SharedFile(std::size_t index, FileDescriptor fd, const struct stat& st,
             std::uint64_t chunk_length, std::shared_ptr<Batch> batch = nullptr);
  std::size_t index() const { return index_; }
  // The batch whose file this is.
  Batch* batch() const { return batch_.get(); }
  int fd() const { return fd_.Get(); }
  std::uint64_t expected_size() const { return static_cast<std::uint64_t>(status_.size); }
  // Whether the next file of a sequential batch waits for this one.
  bool holds_sequence() const { return holds_sequence_; }
  void hold_sequence() { holds_sequence_ = true; }
  // Followed while it is read (may be null).
  void follow(std::shared_ptr<FileProgress> progress) { progress_ = std::move(progress); }
  FileProgress* progress() const { return progress_.get(); }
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
  std::shared_ptr<Batch> batch_;
  std::shared_ptr<FileProgress> progress_;
};

class CrcPool;

// One list of files whose CRCs a pool computes ahead of the consumer, who
// takes the outcomes in list order. The names are read where the caller
// keeps them (they must outlive the batch, unchanged) and opened relative
// to the batch's directory (its own descriptor, or the current directory).
class Batch {
 public:
  std::size_t size() const { return names_.size(); }

 private:
  friend class CrcPool;
  // One started file: ready once its outcome is published.
  struct Slot {
    bool ready = false;
    Outcome outcome;
  };

  Batch(std::vector<const char*> names, FileDescriptor directory, int open_flags,
        std::set<FileId> deferred, ReadOrder order)
      : names_(std::move(names)), directory_(std::move(directory)), open_flags_(open_flags),
        deferred_(std::move(deferred)), order_(order) {}
  int directory() const { return directory_.Get() >= 0 ? directory_.Get() : AT_FDCWD; }

  const std::vector<const char*> names_;
  const FileDescriptor directory_;
  const int open_flags_;
  const std::set<FileId> deferred_;
  const ReadOrder order_;
  // Raised when the consumer closes the batch: its reads stop early.
  std::atomic<bool> cancelled_{false};

  // The rest is guarded by the pool's lock.
  std::size_t next_to_start_ = 0;
  std::size_t next_to_take_ = 0;
  // The started files not yet taken, from next_to_take_ on.
  std::deque<Slot> slots_;
  // Files of this batch being read by workers (taken on, not yet published).
  std::size_t in_flight_ = 0;
  bool closed_ = false;
  // While a consumer waits: the outcome it waits for last.
  std::size_t wake_at_ = 0;
  bool consumer_waiting_ = false;

  // The consumer's side: outcomes taken from the pool, not yet handed out.
  std::mutex consumer_mutex_;
  std::deque<Outcome> taken_;
};

// Computes the CRCs of files ahead of their consumer on one pool of threads,
// for every batch added in turn: once every file of a batch is started, the
// workers go on with the next batch (the next directory of a run) while the
// consumer still takes the outcomes of the first. The threads are started
// with the first batch and live as long as the pool.
//
// In parallel order every worker reads files: opening, reading and closing
// a small file takes longer than the consumer's own work on its outcome, so
// one worker alone would keep the consumer waiting. In sequential order one
// worker at a time takes the files on in order (the sequencer), every file
// of two chunks or more is read by all of them, chunk after chunk, and the
// next file is opened only when every read of the one before has returned;
// a file wholly in the page cache holds no one up.
class CrcPool {
 public:
  CrcPool(std::size_t bufsize, unsigned workers);
  ~CrcPool();
  CrcPool(const CrcPool&) = delete;
  CrcPool& operator=(const CrcPool&) = delete;

  // A new batch at the end of the pool's queue; starts the threads when
  // there are none yet (std::system_error when none can be had). directory
  // may be empty: the names are then taken as they are. open_flags are
  // added to each file's open (O_NOFOLLOW).
  std::shared_ptr<Batch> add(std::vector<const char*> names, FileDescriptor directory,
                             int open_flags, std::set<FileId> deferred, ReadOrder order);
  // Takes the outcome of the batch's next file when it is ready within the
  // timeout; false otherwise (or when every one was taken or it is closed).
  bool next(Batch& batch, Outcome& out, std::chrono::milliseconds timeout);
  // Stops the batch: no more of its files are started, the reads under way
  // end early, and on return no worker uses it any more.
  void close(Batch& batch);
  // From now on, follow the reading of files of at least kTrackMinimum
  // bytes; called before the first batch. Without it nothing is followed
  // and reading costs nothing more.
  void track_progress() { track_ = true; }
  // The followed files being read now, oldest first. Called from the
  // consumer's thread, the one that closes batches.
  std::vector<InFlight> in_flight();

 private:
  void start_threads();
  void work();
  Batch* batch_to_start();
  bool may_start(const Batch& batch) const;
  // Whether the files not yet started are worth waking a sleeping worker
  // for, with a consumer about to wait or not.
  bool worth_waking(bool consumer_waits) const;
  // The read order of the first batch with files still to start.
  ReadOrder order_to_start() const;
  // Under the lock: true when a worker sleeps that no one has woken yet,
  // counting it as woken; the caller then notifies work_ready_ once.
  bool wake_sleeper();
  void read_chunk(SharedFile& file, BlockBuffer& buffer, std::unique_lock<std::mutex>* lock);
  void read_shared_chunk(std::shared_ptr<SharedFile> file, BlockBuffer& buffer,
                         std::unique_lock<std::mutex>& lock);
  bool take_ready(Batch& batch, std::chrono::milliseconds timeout);
  // wake_another: notify a sleeping worker once the lock is let go.
  void start_files(const std::shared_ptr<Batch>& batch, std::size_t first, std::size_t last,
                   bool wake_another, BlockBuffer& buffer, std::unique_lock<std::mutex>& lock);
  // Raises consumers_to_wake_ when a waiting consumer's outcomes are ready.
  void publish(Batch& batch, std::size_t index, const Outcome& outcome);
  // A followed file of the batch, or null when it is not to be followed.
  std::shared_ptr<FileProgress> follow(const std::shared_ptr<Batch>& batch, std::size_t index,
                                       std::uint64_t size);

  const std::size_t bufsize_;
  const unsigned workers_;
  const std::uint64_t chunk_length_;

  std::mutex mutex_;
  std::condition_variable work_ready_;    // workers wait for work or room
  std::condition_variable result_ready_;  // consumers wait for their file
  std::condition_variable batch_idle_;    // a closing consumer waits for its batch's readers
  // Batches whose files are not all started yet, oldest first.
  std::deque<std::shared_ptr<Batch>> queue_;
  // Files started and not yet taken, over every batch: bounded by kLookAhead.
  std::size_t outstanding_ = 0;
  unsigned workers_waiting_ = 0;
  // Of those, the ones notified that have not yet woken: a worker is woken
  // once, not again by everyone who finds it still counted as waiting.
  unsigned wakes_pending_ = 0;
  // An outcome a consumer waits for was published: it is notified once the
  // publishing worker has let go of the lock.
  bool consumers_to_wake_ = false;
  // Files of the queued batches not yet started, over every batch.
  std::size_t unstarted_ = 0;
  // In sequential order: a worker is taking files on in list order.
  bool sequencer_busy_ = false;
  // Shared files that hold the sequence and are not yet read to the end:
  // in sequential order the next file is started only when there are none.
  std::size_t sequence_holders_ = 0;
  // Shared files with chunks still to hand out, oldest first.
  std::deque<std::shared_ptr<SharedFile>> shared_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;

  std::atomic<bool> track_{false};
  // The followed files; its own lock, so that a look at them never holds
  // up the workers' lock.
  std::mutex tracked_mutex_;
  std::vector<std::shared_ptr<FileProgress>> tracked_;
};

}  // namespace vesk_crc
