// The vesk_crc engine's pool (crc_pool.h): its threads, the batches they
// work ahead on, the files shared among them in chunks, the progress of the
// large files followed.
#include "crc_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <zlib.h>

#include "device_probe.h"
#include "signals_blocked.h"

namespace vesk_crc {

namespace {
// Error codes of a shared file's reader besides the errno values, which are
// all positive: the block buffer could not be allocated; the file was cut
// short while it was read.
constexpr int kNoBuffer = -1;
constexpr int kShrank = -2;
}  // namespace

std::uint64_t chunk_length_for(std::size_t bufsize) {
  return std::max<std::uint64_t>(1, kChunkLength / bufsize) * bufsize;
}

SharedFile::SharedFile(std::size_t index, FileDescriptor fd, const struct stat& st,
                       std::uint64_t chunk_length, std::shared_ptr<Batch> batch)
    : index_(index),
      fd_(std::move(fd)),
      status_(status_of(st)),
      chunk_length_(chunk_length),
      chunks_(static_cast<std::size_t>(
          std::max<std::uint64_t>(1, static_cast<std::uint64_t>(st.st_size) / chunk_length))),
      batch_(std::move(batch)) {}

std::size_t SharedFile::take(std::uint64_t& offset, std::uint64_t& length, bool& to_end) {
  const std::size_t chunk = next_++;
  offset = chunk * chunk_length_;
  length = chunk_length_;
  to_end = chunk + 1 == chunks_;
  return chunk;
}

void SharedFile::complete(std::size_t chunk, std::uint32_t crc, std::uint64_t count, int error) {
  ++completed_;
  if (error != 0) {
    if (error_ == 0) {
      error_ = error;
    }
    return;
  }
  pending_.emplace(chunk, std::make_pair(crc, count));
  // Fold every chunk that now continues the folded prefix.
  for (auto it = pending_.find(folded_); it != pending_.end(); it = pending_.find(folded_)) {
    const auto [chunk_crc, chunk_count] = it->second;
    crc_ = folded_ == 0
        ? chunk_crc
        : static_cast<std::uint32_t>(
              crc32_combine(crc_, chunk_crc, static_cast<z_off_t>(chunk_count)));
    pending_.erase(it);
    ++folded_;
  }
}

Outcome SharedFile::outcome() const {
  Outcome out;
  if (error_ != 0) {
    out.kind = error_ == kNoBuffer ? Outcome::Kind::NoMemory
        : error_ == kShrank        ? Outcome::Kind::Shrank
                                   : Outcome::Kind::Failed;
    out.error = error_ == kShrank ? ENODATA : error_;
  } else {
    out.crc = crc_;
    out.status = status_;
  }
  return out;
}

CrcPool::CrcPool(std::size_t bufsize, unsigned workers)
    : bufsize_(bufsize), workers_(std::max(1u, workers)), chunk_length_(chunk_length_for(bufsize)) {}

CrcPool::~CrcPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    for (const auto& batch : queue_) {
      batch->cancelled_ = true;
    }
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) {
    thread.join();
  }
}

void CrcPool::start_threads() {
  // The readers take no signal sent to the process: it goes to the main
  // thread, which alone decides what a stop means. When the interpreter
  // ends it gives its signals their default action back while the readers
  // may still be there; one of them taking a stop signal then would kill
  // the process in the middle of the launcher's clean-up.
  AllSignalsBlocked readers_mask;
  threads_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads only mean less speed; none at all is an error.
      if (threads_.empty()) {
        throw;
      }
      break;
    }
  }
}

std::shared_ptr<Batch> CrcPool::add(std::vector<const char*> names, FileDescriptor directory,
                                    int open_flags, std::set<FileId> deferred, ReadOrder order) {
  std::shared_ptr<Batch> batch(new Batch(std::move(names), std::move(directory), open_flags,
                                         std::move(deferred), order));
  if (batch->size() == 0) {
    return batch;
  }
  bool wake = false;
  {
    // The threads start under the lock, so that they find the batch there
    // and two consumers never start them twice.
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(batch);
    unstarted_ += batch->size();
    if (threads_.empty()) {
      try {
        start_threads();
      } catch (...) {
        queue_.pop_back();
        unstarted_ -= batch->size();
        throw;
      }
      return batch;
    }
    // One worker is enough to take a batch on; it wakes another when it
    // leaves enough files unstarted. A batch of a few small files waits
    // for more of them, or for the consumers to come near.
    wake = worth_waking(false) && wake_sleeper();
  }
  if (wake) {
    work_ready_.notify_one();
  }
  return batch;
}

bool CrcPool::next(Batch& batch, Outcome& out, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> consumer(batch.consumer_mutex_);
  if (batch.taken_.empty() && !take_ready(batch, timeout)) {
    return false;
  }
  out = batch.taken_.front();
  batch.taken_.pop_front();
  return true;
}

bool CrcPool::take_ready(Batch& batch, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t size = batch.size();
  if (batch.closed_ || batch.next_to_take_ >= size) {
    return false;
  }
  const std::size_t index = batch.next_to_take_;
  auto ready = [&](std::size_t i) {
    return i < batch.next_to_start_ && batch.slots_[i - batch.next_to_take_].ready;
  };
  if (!ready(index)) {
    if (timeout.count() <= 0) {
      return false;  // a look only: no sleep, no system call
    }
    // The files it waits for may be among those no worker was woken for.
    if (worth_waking(true) && wake_sleeper()) {
      lock.unlock();
      work_ready_.notify_one();
      lock.lock();
    }
    batch.wake_at_ = size - index > kWakeRun ? index + kWakeRun - 1 : index;
    batch.consumer_waiting_ = true;
    // The run's last outcome may still be missing when the time is up: the
    // consumer then takes what is ready.
    result_ready_.wait_for(lock, timeout, [&] { return ready(index) && ready(batch.wake_at_); });
    batch.consumer_waiting_ = false;
    if (!ready(index)) {
      return false;
    }
  }
  std::size_t taken = 0;
  while (!batch.slots_.empty() && batch.slots_.front().ready && taken < kWakeRun) {
    batch.taken_.push_back(batch.slots_.front().outcome);
    batch.slots_.pop_front();
    ++batch.next_to_take_;
    ++taken;
  }
  outstanding_ -= taken;
  // A worker waiting while the window was full is woken once half of the
  // window is free again, not for every outcome taken.
  const bool room = workers_waiting_ && !queue_.empty() && outstanding_ <= kLookAhead / 2 &&
                    outstanding_ + taken > kLookAhead / 2;
  if (room) {
    wakes_pending_ = workers_waiting_;
  }
  // Files left unstarted for want of enough of them: the consumer is now
  // near, and the readers must stay ahead of it.
  const bool near = !room && worth_waking(false) && wake_sleeper();
  lock.unlock();
  if (room) {
    work_ready_.notify_all();
  } else if (near) {
    work_ready_.notify_one();
  }
  return true;
}

void CrcPool::close(Batch& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (batch.closed_) {
    return;
  }
  batch.closed_ = true;
  batch.cancelled_ = true;
  // Its files not started are never to be.
  unstarted_ -= batch.size() - batch.next_to_start_;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->get() == &batch) {
      queue_.erase(it);
      break;
    }
  }
  batch_idle_.wait(lock, [&] { return batch.in_flight_ == 0; });
  // What was started and not taken no longer holds the window.
  const std::size_t freed = batch.next_to_start_ - batch.next_to_take_;
  const bool was_full = outstanding_ >= kLookAhead;
  outstanding_ -= freed;
  batch.next_to_take_ = batch.next_to_start_;
  batch.slots_.clear();
  // Room freed in a full window lets every worker waiting for it go on.
  // Otherwise the end of a batch wakes a worker only as a take does: a
  // directory's close comes with every directory, and waking the workers
  // for each would cost more than the few files they would find.
  const bool room = was_full && freed != 0 && unstarted_ != 0 && workers_waiting_ != 0;
  if (room) {
    wakes_pending_ = workers_waiting_;
  }
  const bool near = !room && worth_waking(false) && wake_sleeper();
  lock.unlock();
  if (room) {
    work_ready_.notify_all();
  } else if (near) {
    work_ready_.notify_one();
  }
}

// The first batch with files still to start, or null; batches whose files
// are all started leave the queue.
Batch* CrcPool::batch_to_start() {
  while (!queue_.empty() && queue_.front()->next_to_start_ >= queue_.front()->size()) {
    queue_.pop_front();
  }
  return queue_.empty() ? nullptr : queue_.front().get();
}

bool CrcPool::may_start(const Batch& batch) const {
  if (batch.order_ == ReadOrder::Sequential && (sequencer_busy_ || sequence_holders_ != 0)) {
    return false;
  }
  return outstanding_ < kLookAhead;
}

bool CrcPool::worth_waking(bool consumer_waits) const {
  if (unstarted_ == 0) {
    return false;
  }
  const std::size_t awake = threads_.size() - workers_waiting_ + wakes_pending_;
  if (awake == 0) {
    return unstarted_ >= kWakeUnstarted || consumer_waits || outstanding_ < kWakeMargin;
  }
  // A worker awake takes the files on after its run. Another is worth
  // waking only for enough of them, and only when it may start some: in
  // sequential order one worker at a time does.
  return unstarted_ >= kWakeUnstarted && order_to_start() == ReadOrder::Parallel;
}

ReadOrder CrcPool::order_to_start() const {
  for (const auto& batch : queue_) {
    if (batch->next_to_start_ < batch->size()) {
      return batch->order_;
    }
  }
  return ReadOrder::Parallel;
}

bool CrcPool::wake_sleeper() {
  if (workers_waiting_ <= wakes_pending_) {
    return false;
  }
  ++wakes_pending_;
  return true;
}

void CrcPool::work() {
  BlockBuffer buffer(bufsize_);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    while (!shared_.empty() && !shared_.front()->has_chunk()) {
      shared_.pop_front();
    }
    Batch* batch = shared_.empty() ? batch_to_start() : nullptr;
    if (!shared_.empty()) {
      read_shared_chunk(shared_.front(), buffer, lock);
    } else if (batch != nullptr && may_start(*batch)) {
      const std::shared_ptr<Batch> held = queue_.front();
      const std::size_t first = batch->next_to_start_;
      const std::size_t last =
          std::min({batch->size(), first + (kLookAhead - outstanding_), first + kClaimRun});
      batch->next_to_start_ = last;
      batch->slots_.resize(last - batch->next_to_take_);
      batch->in_flight_ += last - first;
      outstanding_ += last - first;
      unstarted_ -= last - first;
      sequencer_busy_ = batch->order_ == ReadOrder::Sequential;
      // Enough files left to start, here or in a later batch: another
      // worker may take them on meanwhile. A few small ones are read by
      // this one after its run sooner than another could be woken.
      const bool wake_another = worth_waking(false) && wake_sleeper();
      start_files(held, first, last, wake_another, buffer, lock);
      sequencer_busy_ = false;
    } else {
      ++workers_waiting_;
      work_ready_.wait(lock);
      --workers_waiting_;
      if (wakes_pending_ != 0) {
        --wakes_pending_;
      }
    }
    // Woken with the lock free, a consumer need not wait for it at once.
    if (consumers_to_wake_) {
      consumers_to_wake_ = false;
      lock.unlock();
      result_ready_.notify_all();
      lock.lock();
    }
  }
}

// Takes the file's next chunk; reads it without the lock when one is
// given (which is then held again on return) and completes it.
void CrcPool::read_chunk(SharedFile& file, BlockBuffer& buffer, std::unique_lock<std::mutex>* lock) {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool to_end = false;
  const std::size_t chunk = file.take(offset, length, to_end);
  if (lock != nullptr) {
    lock->unlock();
  }
  std::uint32_t crc = 0;
  std::uint64_t count = 0;
  int error = buffer.ready()
                  ? crc_range(file.fd(), offset, length, to_end, file.expected_size(), buffer, crc, count,
                              file.batch()->cancelled_,
                              file.progress() != nullptr ? &file.progress()->done : nullptr)
                  : kNoBuffer;
  // A chunk that ends early ends the file: the next ones read nothing.
  if (error == 0 && (to_end || count < length) &&
      shrink_error(file.fd(), offset + count, file.expected_size()) != 0) {
    error = kShrank;
  }
  if (lock != nullptr) {
    lock->lock();
  }
  file.complete(chunk, crc, count, error);
}

// Called and returns with the lock held.
void CrcPool::read_shared_chunk(std::shared_ptr<SharedFile> file, BlockBuffer& buffer,
                                std::unique_lock<std::mutex>& lock) {
  read_chunk(*file, buffer, &lock);
  if (file->finished()) {
    if (file->progress() != nullptr) {
      file->progress()->finished = true;
    }
    if (file->holds_sequence()) {
      --sequence_holders_;
    }
    publish(*file->batch(), file->index(), file->outcome());
  }
}

// Called and returns with the lock held; opens and reads the files from
// first to last without it, and publishes their outcomes together. A file
// of at least share_minimum bytes is handed to every worker in chunks, its
// outcome coming with its last chunk; when it is to be read from the disk,
// this worker first reads its first chunk alone (the kernel's read-ahead
// for the file is then under way, and the others' reads start no streams of
// their own), and in sequential order it then stops and gives the rest of
// its run back: the file holds the sequence until it is read.
void CrcPool::start_files(const std::shared_ptr<Batch>& batch, std::size_t first,
                          std::size_t last, bool wake_another, BlockBuffer& buffer,
                          std::unique_lock<std::mutex>& lock) {
  const ReadOrder order = batch->order_;
  const std::uint64_t share_minimum = workers_ < 2 ? UINT64_MAX
      : order == ReadOrder::Sequential ? 2 * chunk_length_
                                       : std::max(kSplitMinimum, 2 * chunk_length_);
  lock.unlock();
  if (wake_another) {
    work_ready_.notify_one();
  }
  std::vector<std::pair<std::size_t, Outcome>> done;
  done.reserve(last - first);
  std::uint64_t run_bytes = 0;
  bool shared_run = false;  // another worker was asked to help
  std::size_t index = first;
  for (; index < last && !batch->cancelled_; ++index) {
    FileDescriptor fd;
    struct stat st {};
    Outcome out = open_regular_at(batch->directory(), batch->names_[index], batch->open_flags_, fd, st);
    if (out.kind == Outcome::Kind::Done) {
      if (batch->deferred_.count(FileId(st.st_dev, st.st_ino)) != 0) {
        out.kind = Outcome::Kind::Deferred;
      } else if (static_cast<std::uint64_t>(st.st_size) >= share_minimum) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const bool from_disk = order == ReadOrder::Parallel || !wholly_cached(fd.Get(), size);
        // In memory, a file that a parallel batch would not share goes
        // whole to one worker, as there.
        const std::uint64_t chunk_length = from_disk || size >= kSplitMinimum ? chunk_length_ : size;
        auto file = std::make_shared<SharedFile>(index, std::move(fd), st, chunk_length, batch);
        file->follow(follow(batch, index, size));
        if (from_disk) {
          advise_sequential(file->fd());
          read_chunk(*file, buffer, nullptr);
          if (file->finished()) {
            if (file->progress() != nullptr) {
              file->progress()->finished = true;
            }
            done.emplace_back(index, file->outcome());
            continue;
          }
        }
        lock.lock();
        shared_.push_back(file);
        if (from_disk && order == ReadOrder::Sequential) {
          file->hold_sequence();
          ++sequence_holders_;
          // The rest of the run is given back, to be started in order.
          const std::size_t given_back = last - (index + 1);
          batch->in_flight_ -= given_back;
          if (!batch->closed_) {
            batch->next_to_start_ = index + 1;
            batch->slots_.resize(batch->next_to_start_ - batch->next_to_take_);
            outstanding_ -= given_back;
            unstarted_ += given_back;
            if (queue_.empty() || queue_.front() != batch) {
              queue_.push_front(batch);
            }
          }
          last = ++index;
          break;  // with the lock held
        }
        wakes_pending_ = workers_waiting_;
        lock.unlock();
        work_ready_.notify_all();
        continue;
      } else {
        const auto progress = follow(batch, index, static_cast<std::uint64_t>(st.st_size));
        out = crc_whole(fd.Get(), st, buffer, batch->cancelled_,
                        progress != nullptr ? &progress->done : nullptr);
        if (progress != nullptr) {
          progress->finished = true;
        }
        // A run of large files: a sleeping worker takes on the files
        // still unstarted meanwhile (in sequential order they wait for
        // this run whoever starts them).
        run_bytes += static_cast<std::uint64_t>(st.st_size);
        if (run_bytes >= kWakeBytes && !shared_run && order == ReadOrder::Parallel) {
          shared_run = true;
          lock.lock();
          const bool wake = unstarted_ != 0 && wake_sleeper();
          lock.unlock();
          if (wake) {
            work_ready_.notify_one();
          }
        }
      }
    }
    done.emplace_back(index, out);
  }
  if (!lock.owns_lock()) {
    lock.lock();
  } else {
    wakes_pending_ = workers_waiting_;
    work_ready_.notify_all();  // the shared file just handed out
  }
  for (const auto& [i, outcome] : done) {
    publish(*batch, i, outcome);
  }
  // Files left unopened because the batch was closed meanwhile.
  batch->in_flight_ -= last - index;
  if (last != index && batch->in_flight_ == 0) {
    batch_idle_.notify_all();
  }
}

std::shared_ptr<FileProgress> CrcPool::follow(const std::shared_ptr<Batch>& batch,
                                              std::size_t index, std::uint64_t size) {
  if (!track_.load(std::memory_order_relaxed) || size < kTrackMinimum) {
    return nullptr;
  }
  auto progress = std::make_shared<FileProgress>(batch, batch->names_[index], size);
  std::lock_guard<std::mutex> lock(tracked_mutex_);
  tracked_.push_back(progress);
  return progress;
}

std::vector<InFlight> CrcPool::in_flight() {
  std::vector<InFlight> result;
  std::lock_guard<std::mutex> lock(tracked_mutex_);
  // A closed batch's names may be gone: its files are forgotten unread.
  tracked_.erase(std::remove_if(tracked_.begin(), tracked_.end(),
                                [](const std::shared_ptr<FileProgress>& file) {
                                  return file->finished.load() || file->batch->cancelled_.load();
                                }),
                 tracked_.end());
  result.reserve(tracked_.size());
  for (const auto& file : tracked_) {
    result.push_back({file->name, file->done.load(std::memory_order_relaxed), file->size});
  }
  return result;
}

void CrcPool::publish(Batch& batch, std::size_t index, const Outcome& outcome) {
  --batch.in_flight_;
  if (batch.closed_) {
    if (batch.in_flight_ == 0) {
      batch_idle_.notify_all();
    }
    return;
  }
  batch.slots_[index - batch.next_to_take_] = {true, outcome};
  if (batch.consumer_waiting_ && index <= batch.wake_at_) {
    const auto ready = [&](std::size_t i) {
      return i < batch.next_to_start_ && batch.slots_[i - batch.next_to_take_].ready;
    };
    if (ready(batch.next_to_take_) && ready(batch.wake_at_)) {
      consumers_to_wake_ = true;
    }
  }
}

}  // namespace vesk_crc
