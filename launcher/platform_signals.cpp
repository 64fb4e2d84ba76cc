// Linux implementation of platform.h: the signals that end the process, the
// handler that cleans up on them, and their holding back.
#include "platform.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace vesk {
namespace {

// The signals after which the launcher cleans up before the process ends:
// every one whose default action ends the process and that can be caught.
// Those a user or the system sends to stop it (SIGPIPE: the reader of its
// output has gone; timers; resource limits), the abort of a fatal
// interpreter error, and the faults of a crash.
constexpr std::array<int, 22> kTerminationSignals = {
    SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGABRT,   SIGALRM, SIGUSR1,
    SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,     SIGPWR,  SIGSTKFLT,
    SIGSYS,  SIGTRAP,   SIGBUS,  SIGSEGV, SIGILL,  SIGFPE};

std::vector<int> TerminationSignals() {
  std::vector<int> signals(kTerminationSignals.begin(), kTerminationSignals.end());
  // The real-time signals the C library leaves to programs end it too.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

// Made once: every change of the clean-up state holds them back.
const sigset_t& TerminationSignalSet() {
  static const sigset_t set = [] {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : TerminationSignals()) sigaddset(&signals, signal);
    return signals;
  }();
  return set;
}

}  // namespace

void InstallTerminationHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // While one of them is handled the others wait: the clean-up runs once.
  action.sa_mask = TerminationSignalSet();
  // One call a signal: the handler goes in, and a signal the caller chose to
  // ignore (nohup, a background job) is given its ignoring back at once. The
  // signals wait meanwhile, so such a signal is never handled: one sent in
  // between is dropped when it is ignored again.
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &action.sa_mask, &saved);
  for (int signal : TerminationSignals()) {
    struct sigaction previous {};
    if (sigaction(signal, &action, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) sigaction(signal, &previous, nullptr);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void EndBySignal(int signal) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
  // Inside a handler the signal is held back until it is unblocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + signal);  // only reached if the default action did not end us
}

int HeldTerminationSignal() noexcept {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&pending, signal) == 1 && sigismember(&TerminationSignalSet(), signal) == 1)
      return signal;
  return 0;
}

struct TerminationSignalBlock::SavedMask {
  sigset_t mask;
};

TerminationSignalBlock::TerminationSignalBlock() : saved_(std::make_unique<SavedMask>()) {
  const sigset_t block = TerminationSignalSet();
  sigprocmask(SIG_BLOCK, &block, &saved_->mask);
}

TerminationSignalBlock::~TerminationSignalBlock() { sigprocmask(SIG_SETMASK, &saved_->mask, nullptr); }

}  // namespace vesk
