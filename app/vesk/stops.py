"""Stopping. SIGINT, SIGTERM, SIGHUP and SIGQUIT all end the run the same way:
as an exception, so that every temporary list is removed on the way out and
the old list stays whole. A step that creates or renames a list is never
cut in two: a signal during it takes effect right after it. Once the run
has cleaned up, the process ends by the signal itself (pass_stop_on()), so
that the shell or script around it stops too."""
import _signal
from .text import as_bytes

# Stopping: the signal that asked the run to stop, whether its exception was
# raised, and how many steps that must not be cut are under way.
stop_signal = None
stop_raised = False
stop_held = 0
STOP_SIGNALS = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP, _signal.SIGQUIT)


class Stopped(BaseException):
    """A signal asked the run to stop (never caught as an error)."""

    def __init__(self, signum):
        BaseException.__init__(self, signum)
        self.signum = signum


def raise_stop():
    global stop_raised
    stop_raised = True
    raise Stopped(stop_signal)


def on_stop_signal(signum, _frame):
    if stop_signal is not None:
        return      # already stopping: the clean-up must not be cut
    note_stop(signum)
    if not stop_held:
        raise_stop()


def note_stop(signum):
    """A stop signal came: the process ends by it."""
    global stop_signal
    if stop_signal is None:
        stop_signal = signum


def pass_stop_on():
    """Raise the stop signal that came, if one did, once more, held back:
    it waits through the interpreter's end, and the launcher's exit
    clean-up, after removing its private folder, ends the process by it.
    A caller then sees the signal, not an exit status: `for ...; do vesk;
    done` stops at Ctrl-C. (In a plain interpreter the held signal is
    dropped at exit, and the status tells.) raise_signal() sends it to
    this thread, which holds it back; a reader thread never takes it."""
    if stop_signal is None:
        return
    _signal.pthread_sigmask(_signal.SIG_BLOCK, STOP_SIGNALS)
    _signal.raise_signal(stop_signal)


class Uninterrupted:
    """A step that a stop signal may not cut (with Uninterrupted(): ...)."""

    def __enter__(self):
        global stop_held
        stop_held += 1

    def __exit__(self, _exc_type, _exc, _tb):
        global stop_held
        stop_held -= 1
        # The stop takes the place of an error that ended the step too: the
        # run is ending either way, and the signal must not be lost.
        if not stop_held and stop_signal is not None and not stop_raised:
            raise_stop()


def hold_stops():
    """From here on the run ends by itself: a stop signal changes nothing."""
    global stop_held
    stop_held += 1


def catch_stop_signals():
    for signum in STOP_SIGNALS:
        # A signal the caller ignores (nohup, a background job) stays ignored.
        if _signal.getsignal(signum) != _signal.SIG_IGN:
            _signal.signal(signum, on_stop_signal)


def stopped_line(signum):
    if signum == _signal.SIGINT:
        return b"ABORT: Interrupted"
    return b"ABORT: " + as_bytes(_signal.strsignal(signum) or "signal %d" % signum)
