"""The progress line while one large file is read: its bytes and speed count
what is read of that file so far ("0 files, 1.6 GiB, 1.6 GiB/s, big 40%"),
not only the files done. The file is a sparse one, read fast and still far
too long to wait for: the run is stopped once the line has shown it."""
import os
import re
import select
import signal
import subprocess
import time

import pytest

from app_helpers import make_tree, tool_environment, vesk_command
from pack_helpers import HANG_GUARD_SECONDS

# A drawing that names the large file: the bytes shown, their unit, the share.
WHILE_READING = re.compile(rb"\r\d+ files, (\d+(?:\.\d)?) (bytes|KiB|MiB|GiB|TiB)"
                             rb"(?:, \d+(?:\.\d)? (?:bytes|KiB|MiB|GiB|TiB)/s)?, big (\d+)%\x1b\[K")


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


@pytest.mark.parametrize("words", [("-c", "-1"), ("-t", "-f", "list.sfv")], ids=["create", "verify"])
@pytest.mark.parametrize("others", [0, 3], ids=["alone", "among-others"])
def test_the_bytes_count_the_file_being_read(tmp_path, words, others):
    root = tmp_path / "tree"
    make_tree(root, {"small%d" % n: b"s" for n in range(others)})
    sparse_file(root / "big", 64 << 30)
    (root / "list.sfv").write_bytes(b"big 00000000\r\n")
    master, slave = os.openpty()
    process = subprocess.Popen(vesk_command() + list(words), cwd=root, env=tool_environment(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    received = b""
    try:
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        # Until a drawing shows bytes of the large file read before it is
        # done: a KiB or more, which the one-byte files cannot make.
        while not any(unit != b"bytes" and int(share) > 0
                      for number, unit, share in WHILE_READING.findall(received)):
            assert time.monotonic() < deadline and process.poll() is None, received[-2000:]
            if select.select([master], [], [], 0.1)[0]:
                received += os.read(master, 65536)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=HANG_GUARD_SECONDS) == -signal.SIGTERM
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    drawings = WHILE_READING.findall(received)
    # The bytes shown never go back while the file is read.
    units = {b"bytes": 0, b"KiB": 1, b"MiB": 2, b"GiB": 3, b"TiB": 4}
    shown = [float(number) * 1024 ** units[unit] for number, unit, _share in drawings]
    assert shown == sorted(shown), drawings
