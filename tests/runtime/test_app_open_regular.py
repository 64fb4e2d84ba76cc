"""The application's opening of a regular file under stop signals: a stop
that comes the moment the file object is made ends the open as that stop,
never as an error of its own (a descriptor closed twice: a bad descriptor,
or another thread's file closed)."""
import subprocess

from build_paths import PYTHON, SOURCE_DIR

# Opens a file over and over while a timer raises Stop at every moment the
# interpreter looks for signals; prints how many opens a stop ended. Any
# other exception ends the script with a traceback.
OPEN_UNDER_STOPS = """
import signal, sys
sys.path.insert(0, sys.argv[1])
from vesk import files

class Stop(BaseException):
    pass

armed = False

def stop(_signum, _frame):
    global armed
    if armed:
        armed = False       # once, as the application's own handler does
        raise Stop

signal.signal(signal.SIGALRM, stop)
signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
stops = 0
for i in range(20000):
    try:
        armed = True
        f = files.open_regular(sys.argv[2], buffered=i % 2 == 0)
        armed = False
        f.close()
    except Stop:
        stops += 1
signal.setitimer(signal.ITIMER_REAL, 0)
print(stops)
"""


def test_a_stop_while_a_file_is_opened_ends_the_open_as_that_stop(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"content")
    done = subprocess.run([str(PYTHON), "-I", "-c", OPEN_UNDER_STOPS, str(SOURCE_DIR / "app"), str(path)],
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    assert int(done.stdout) > 100, done.stdout     # the stops did come while files were opened
