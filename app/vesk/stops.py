"""Stopping. SIGINT, SIGTERM, SIGHUP and SIGQUIT all end the run the same way:
as an exception, so that every temporary list is removed on the way out and
the old list stays whole. A step that creates or renames a list is never
cut in two: a signal during it takes effect right after it."""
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
    global stop_signal
    if stop_signal is not None:
        return      # already stopping: the clean-up must not be cut
    stop_signal = signum
    if not stop_held:
        raise_stop()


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
