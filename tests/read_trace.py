"""The opens and reads of a command, in the order its threads made them, as
strace(1) records them: for tests and benchmarks of the order in which files
are read."""
import collections
import os
import re
import shutil
import subprocess
import tempfile

Open = collections.namedtuple("Open", "path")
Read = collections.namedtuple("Read", "path offset count")

# With -y every descriptor is shown with its path, as in 3</dir/name>.
_OPENED = re.compile(r"openat\(.*= \d+<(?P<path>.*)>$")
_OPEN_RESUMED = re.compile(r"<\.\.\. openat resumed>.*= \d+<(?P<path>.*)>$")
_PREAD = re.compile(r"pread64\(\d+<(?P<path>.*?)>, .*, (?P<count>\d+), (?P<offset>\d+)\) = -?\d+")
_PREAD_STARTED = re.compile(r"pread64\(\d+<(?P<path>.*?)>,\s+<unfinished \.\.\.>$")
_PREAD_RESUMED = re.compile(r"<\.\.\. pread64 resumed>.*, (?P<count>\d+), (?P<offset>\d+)\) = -?\d+")


def unavailable():
    """None when commands can be traced here, else the reason why not."""
    return None if shutil.which("strace") else "strace is not installed"


def parse(lines):
    """Opens and reads in the order they began. A read that one thread began
    while another thread's call was in progress is split over two lines,
    and is placed where it began."""
    events = []
    started = {}    # thread -> index in events of its unfinished read
    for line in lines:
        thread, _, call = line.rstrip("\n").partition(" ")
        call = call.strip()
        match = _OPENED.search(call) if call.startswith("openat(") else _OPEN_RESUMED.search(call)
        if match and "<unfinished" not in call:
            events.append(Open(match["path"]))
            continue
        match = _PREAD_STARTED.search(call)
        if match:
            started[thread] = len(events)
            events.append(Read(match["path"], None, None))
            continue
        match = _PREAD_RESUMED.search(call)
        if match and thread in started:
            at = started.pop(thread)
            events[at] = events[at]._replace(offset=int(match["offset"]), count=int(match["count"]))
            continue
        match = _PREAD.search(call)
        if match and call.startswith("pread64("):
            events.append(Read(match["path"], int(match["offset"]), int(match["count"])))
    return [event for event in events if not isinstance(event, Read) or event.offset is not None]


def trace(argv, cwd=None, env=None, timeout=600):
    """(completed process, events) of argv run under strace -f; the events
    are the opens and reads of regular files below cwd."""
    base = os.path.realpath(cwd or os.getcwd())
    with tempfile.NamedTemporaryFile("r", suffix=".trace") as log:
        done = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "0", "-e", "trace=openat,pread64",
                               "-e", "signal=none", "-o", log.name] + list(argv),
                              cwd=cwd, env=env, capture_output=True, timeout=timeout)
        events = parse(log)
    inside = base.rstrip("/") + "/"
    return done, [event for event in events if event.path.startswith(inside)]
