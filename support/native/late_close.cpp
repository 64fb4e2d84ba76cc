// The closing threads of late_close.h.
#include "late_close.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "signals_blocked.h"

namespace vesk_crc {
namespace {

struct Closer {
  std::mutex mutex;
  std::condition_variable work;  // a descriptor waits to be closed
  std::condition_variable room;  // a close ended
  std::deque<int> waiting;       // handed over, not taken by a thread yet
  std::size_t closing = 0;       // taken by a thread, being closed
  unsigned threads = 0;
  unsigned idle = 0;  // threads waiting for work
};

// Made once and never destroyed: the threads, detached, may still wait on
// it while the process ends.
Closer& the_closer() {
  static Closer* const closer = new Closer;
  return *closer;
}

void close_waiting(Closer* closer) {
  std::unique_lock<std::mutex> lock(closer->mutex);
  for (;;) {
    ++closer->idle;
    closer->work.wait(lock, [closer] { return !closer->waiting.empty(); });
    --closer->idle;
    const int fd = closer->waiting.front();
    closer->waiting.pop_front();
    ++closer->closing;
    lock.unlock();
    ::close(fd);
    lock.lock();
    --closer->closing;
    closer->room.notify_all();
  }
}

// One more closing thread, when a descriptor about to be handed over would
// find no idle thread to take it and there may be more; called with the
// lock held.
void add_thread_if_busy(Closer& closer) {
  if (closer.waiting.size() < closer.idle || closer.threads >= kClosingThreads) {
    return;
  }
  try {
    // The threads take no signal sent to the process (signals_blocked.h).
    AllSignalsBlocked closer_mask;
    std::thread(close_waiting, &closer).detach();
    ++closer.threads;
  } catch (const std::system_error&) {
    // Fewer threads only mean less speed; with none, the caller closes.
  }
}

}  // namespace

void close_later(const std::vector<int>& fds, std::size_t most_held) {
  Closer& closer = the_closer();
  std::unique_lock<std::mutex> lock(closer.mutex);
  for (const int fd : fds) {
    if (closer.waiting.size() + closer.closing >= most_held) {
      // The threads are woken for what waits already, then room is made.
      closer.work.notify_all();
      closer.room.wait(lock, [&] { return closer.waiting.size() + closer.closing < most_held; });
    }
    add_thread_if_busy(closer);
    if (closer.threads == 0) {
      ::close(fd);
    } else {
      closer.waiting.push_back(fd);
    }
  }
  lock.unlock();
  closer.work.notify_all();
}

void wait_closed() {
  Closer& closer = the_closer();
  std::unique_lock<std::mutex> lock(closer.mutex);
  closer.room.wait(lock, [&] { return closer.waiting.empty() && closer.closing == 0; });
}

}  // namespace vesk_crc
