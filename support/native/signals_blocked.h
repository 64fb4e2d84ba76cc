// Blocking the process's signals in a thread of the engine, so that threads
// made meanwhile never take one: a signal sent to the process goes to the
// main thread, which alone decides what a stop means.
#pragma once

#include <signal.h>
#include <pthread.h>

namespace vesk_crc {

// Blocks every signal that can be blocked in the calling thread while it
// lives, and gives the old mask back. Threads made meanwhile inherit it.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace vesk_crc
