"""--json: one JSON object a line on standard output for each event of the
run, and nothing else there; every line read back by a JSON parser (Python's
and jq), each kind of event with its fields, and names that are not UTF-8
told back exactly."""
import json
import os
import shutil
import subprocess

import pytest

from app_helpers import LIST, crc, make_tree, run_vesk

# The fields of each kind of event, besides "event".
FIELDS = {
    "folder": {"path"},
    "ok": {"path", "crc", "size"},
    "recorded": {"path", "crc", "size"},
    "added": {"path"},
    "dropped": {"path"},
    "new": {"path", "list"},
    "renamed": {"path", "to", "list"},
    "moved": {"path", "to", "list"},
    "note": {"text"},
    "bad_crc": {"path", "crc", "expected", "cause", "detail"},
    "missing": {"path", "list"},
    "unreadable": {"path", "error"},
    "list_problem": {"list", "text"},
    "problem": {"text"},
    "deleted": {"path"},
    "totals": {"folders", "files", "bytes", "seconds", "bad_crc", "missing_or_unreadable", "other_problems",
               "problems"},
}

TREE = {"a": b"alpha", "b": b"bravo", "c": b"charlie", "gone": b"gone", "sub": {"d": b"delta"}}


def listed(tree):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c", "-1").status == 0


def damaged(tree):
    listed(tree)
    (tree / "b").write_bytes(b"bravo and more")     # grown
    (tree / "gone").unlink()
    (tree / "c").rename(tree / "c2")                # the one new file with its content: renamed
    (tree / "new").write_bytes(b"not listed")
    (tree / "sub" / "d").unlink()
    os.mkfifo(tree / "sub" / "d")                   # listed, and no file to read now
    (tree / "sub" / "linked").symlink_to("..")      # a link to a folder: a note with -r


def bad_list_line(tree):
    listed(tree)
    with open(tree / LIST, "ab") as f:
        f.write(b"this is no list line\r\n")


def moved(tree):
    listed(tree)
    (tree / "sub" / "d").rename(tree / "d-moved")     # the one new file with its content, elsewhere


def tree_listed_then_damaged(tree):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c", "-1", "--one-list").status == 0
    (tree / "sub" / "d").write_bytes(b"DELTA")
    (tree / "a").unlink()


def updated(tree):
    listed(tree)
    (tree / "gone").unlink()
    (tree / "added").write_bytes(b"added")


# (prepare, words, status, the events expected as (kind, {field: value}),
# each at least once; {root} is the tree's path). Values not given are
# only checked to be there.
CASES = [
    pytest.param(lambda tree: make_tree(tree, TREE), ["-r", "-c"], 0, [
        ("folder", {"path": "{root}"}), ("folder", {"path": "{root}/sub"}),
        ("recorded", {"path": "{root}/a", "crc": crc(b"alpha").decode(), "size": 5}),
        ("recorded", {"path": "{root}/sub/d", "crc": crc(b"delta").decode(), "size": 5}),
        ("totals", {"folders": 2, "files": 5, "problems": 0}),
    ], id="creation"),
    pytest.param(listed, ["-r", "-t"], 0, [
        ("ok", {"path": "{root}/a", "crc": crc(b"alpha").decode(), "size": 5}),
        ("ok", {"path": "{root}/sub/d"}),
        ("totals", {"folders": 2, "files": 5, "bad_crc": 0, "problems": 0}),
    ], id="verification-correct"),
    pytest.param(damaged, ["-r", "-t"], 1, [
        ("ok", {"path": "{root}/a"}),
        ("bad_crc", {"path": "{root}/b", "crc": crc(b"bravo and more").decode(), "expected": crc(b"bravo").decode(),
                     "cause": "grown", "detail": "grown: 14 bytes, 5 when listed"}),
        ("missing", {"path": "{root}/gone", "list": "{root}/" + LIST}),
        ("new", {"path": "{root}/new", "list": "{root}/" + LIST}),
        ("renamed", {"path": "{root}/c", "to": "{root}/c2", "list": "{root}/" + LIST}),
        ("unreadable", {"path": "{root}/sub/d"}),
        ("note", {}),
        ("totals", {"folders": 2, "bad_crc": 1, "missing_or_unreadable": 2, "problems": 3}),
    ], id="verification-with-damage"),
    pytest.param(moved, ["-r", "-t"], 0, [
        ("moved", {"path": "{root}/sub/d", "to": "{root}/d-moved", "list": "{root}/sub/" + LIST}),
        ("totals", {"problems": 0}),
    ], id="moved"),
    # One list for the tree: its lines name files in subfolders by paths.
    pytest.param(tree_listed_then_damaged, ["-r", "-t"], 1, [
        ("ok", {"path": "{root}/b"}),
        ("bad_crc", {"path": "{root}/sub/d", "crc": crc(b"DELTA").decode(), "expected": crc(b"delta").decode()}),
        ("missing", {"path": "{root}/a", "list": "{root}/" + LIST}),
    ], id="tree-list"),
    pytest.param(damaged, ["-r", "-t", "-d"], 1, [
        ("bad_crc", {"path": "{root}/b"}), ("deleted", {"path": "{root}/b"}),
    ], id="deletion"),
    pytest.param(bad_list_line, ["-t"], 1, [
        ("list_problem", {"list": "{root}/" + LIST}),
        ("totals", {"other_problems": 1}),
    ], id="list-line"),
    pytest.param(lambda tree: make_tree(tree, TREE), ["-t"], 2, [], id="no-list-abort"),
    pytest.param(updated, ["--update"], 0, [
        ("added", {"path": "{root}/added"}), ("dropped", {"path": "{root}/gone"}), ("totals", {}),
    ], id="update"),
    # Quiet: the problems and the totals only.
    pytest.param(damaged, ["-r", "-t", "--quiet"], 1, [
        ("bad_crc", {}), ("missing", {}), ("unreadable", {}), ("totals", {"problems": 3}),
    ], id="quiet-problems"),
    pytest.param(listed, ["-r", "-t", "--quiet"], 0, [], id="quiet-correct"),
    pytest.param(damaged, ["-r", "-t", "--status"], 1, [], id="status"),
]

QUIET_KINDS = {"bad_crc", "missing", "unreadable", "list_problem", "problem", "deleted", "totals"}


def events_of(result):
    """The events of a run's standard output, each line checked to be one
    JSON object of a known kind with its fields."""
    events = []
    for line in result.out.split(b"\n")[:-1]:
        event = json.loads(line)
        assert isinstance(event, dict) and event["event"] in FIELDS, line
        assert set(event) - {"event"} == FIELDS[event["event"]], line
        events.append(event)
    assert result.out == b"" or result.out.endswith(b"\n")
    return events


@pytest.mark.parametrize("prepare, words, status, expected", CASES)
def test_events(tree, prepare, words, status, expected):
    prepare(tree)
    result = run_vesk(tree, "--json", *words)
    assert result.status == status, result
    events = events_of(result)
    root = os.fsdecode(tree)
    for kind, fields in expected:
        fields = {name: value.replace("{root}", root) if isinstance(value, str) else value
                  for name, value in fields.items()}
        assert any(event["event"] == kind and fields.items() <= event.items() for event in events), \
            (kind, fields, events)
    if "--quiet" in words:
        assert {event["event"] for event in events} <= QUIET_KINDS, events
    if status == 2:
        # The end of the run stays on standard error; no totals.
        assert "totals" not in {event["event"] for event in events} and result.err.startswith(b"ABORT: "), result
    elif "--progress" not in words:
        assert result.err == b"", result
    if "--status" in words or (status == 0 and "--quiet" in words):
        assert result.out == b""


def test_every_kind_is_tested():
    kinds = {kind for case in CASES for kind, _fields in case.values[3]}
    assert kinds == set(FIELDS) - {"problem"}


def test_a_problem_without_a_kind_of_its_own_keeps_its_line(tree):
    listed(tree)
    (tree / "log").mkdir()      # the log cannot be written: a problem of no other kind
    (tree / "b").write_bytes(b"changed")
    result = run_vesk(tree, "--json", "-l", "log")
    problems = [event for event in events_of(result) if event["event"] == "problem"]
    assert [event["text"].startswith("! Can't write to log %s/log: " % os.fsdecode(tree)) for event in problems] \
        == [True], problems


@pytest.mark.parametrize("name", [b"caf\xe9", b"ok-\xc3\xa9", b"a\x1bb", b"\xff\xfe"])
def test_names_are_told_back_exactly(tree, name):
    make_tree(tree, {name: b"content", "other": b"x"})
    assert run_vesk(tree, "-c", "-1").status == 0
    (tree / os.fsdecode(name)).write_bytes(b"changed")
    result = run_vesk(tree, "--json")
    assert result.status == 1, result
    # Only ASCII on the line, whatever the name.
    assert max(result.out) < 128
    bad = [event for event in events_of(result) if event["event"] == "bad_crc"]
    assert len(bad) == 1
    assert bad[0]["path"].encode("utf-8", "surrogateescape") == os.path.join(os.fsencode(tree), name)


@pytest.mark.skipif(shutil.which("jq") is None, reason="jq is not installed")
def test_jq_reads_every_line(tree):
    damaged(tree)
    (tree / os.fsdecode(b"caf\xe9")).write_bytes(b"not listed")
    result = run_vesk(tree, "--json", "-r", "-t")
    assert result.status == 1
    lines = result.out.split(b"\n")[:-1]
    read = subprocess.run(["jq", "-c", "-r", ".event"], input=result.out, capture_output=True, check=True)
    assert len(read.stdout.split(b"\n")[:-1]) == len(lines) > 8
    assert {b"bad_crc", b"missing", b"new", b"renamed", b"unreadable", b"totals"} <= set(read.stdout.split(b"\n"))


def test_progress_stays_on_standard_error(tree):
    listed(tree)
    result = run_vesk(tree, "--json", "-r", "--progress")
    assert result.status == 0
    assert events_of(result)
    assert result.err.startswith(b"\r") and result.err.endswith(b"\r\x1b[K") and b"{" not in result.err, result
