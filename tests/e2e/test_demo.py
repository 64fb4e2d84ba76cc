"""tools/demo, the README's first look at vesk: it passes on the real tool,
and it fails, saying which step, when the tool does not do what a step says
(so that a passing demo means the tool really did its job). Each case leaves
no folder behind."""
import os
import stat

import pytest

from build_paths import BUILD_DIR, SOURCE_DIR
from pack_helpers import clean_env, run

DEMO = SOURCE_DIR / "tools" / "demo"
STEPS = [b"==> 1/3 vesk -r", b"==> 2/3 vesk -r again", b"==> 3/3 one byte of"]


def run_demo(tool, temp_dir):
    # Local time is UTC, and the demo's folder goes into a TMPDIR of its own.
    return run(DEMO, tool, env=clean_env(TMPDIR=temp_dir, TZ="UTC"))


def test_the_demo_passes_on_the_real_tool(temp_dir):
    result = run_demo(BUILD_DIR / "vesk", temp_dir)
    assert result.status == 0, result
    assert result.err == b""
    positions = [result.out.index(step) for step in STEPS]
    assert positions == sorted(positions)
    # What the user sees: lists created, then verified, then the bad file.
    assert result.out.count(b"Out of ") >= 5
    assert b"! Bad CRC: " in result.out and b"/launcher/extraction.cpp\n" in result.out
    assert result.out.endswith(b"demo passed: vesk created the lists, found every file correct, "
                               b"then caught the changed byte.\n")
    assert os.listdir(temp_dir) == []


# Stand-ins for the tool: each runs the real one but gets one part of the job
# wrong, and the demo must catch that step.
FAULTS = [
    ("lists left empty", 'exec "$REAL" -2 "$@"', b"creation wrote no vsk-crc.txt"),
    ("creation fails", 'exec "$REAL" -f /nonexistent/list "$@"', b"creation ended with status 2, not 0"),
    ("always creates", 'exec "$REAL" -c "$@"',
     b'verification did not say "all appear correct" for each of the 3 folders'),
    ("bad file passes", '"$REAL" "$@"; exit 0', b"the changed file gave status 0, not 1"),
    ("bad CRC line hidden", '"$REAL" "$@" | grep -v "^! Bad CRC"; exit "${PIPESTATUS[0]}"',
     b'the changed file was not reported by one "! Bad CRC" line naming launcher/extraction.cpp'),
]


@pytest.mark.parametrize("body, message", [fault[1:] for fault in FAULTS], ids=[f[0] for f in FAULTS])
def test_the_demo_fails_when_a_step_goes_wrong(tmp_path, temp_dir, body, message):
    tool = tmp_path / "faulty-vesk"
    tool.write_text('#!/bin/bash\nREAL=%s\n%s\n' % (BUILD_DIR / "vesk", body))
    tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
    result = run_demo(tool, temp_dir)
    assert result.status == 1, result
    assert result.err.endswith(b"demo FAILED: " + message + b"\n"), result
    assert os.listdir(temp_dir) == []


def test_the_demo_refuses_a_tool_that_is_not_there(tmp_path, temp_dir):
    result = run_demo(tmp_path / "missing", temp_dir)
    assert result.status == 1
    assert b"is not an executable; build it first" in result.err
    assert os.listdir(temp_dir) == []
