"""Runs kept quiet and logs kept across runs: --quiet says nothing at all when
nothing is wrong; a log gets one header line per run, with the run's first
line there, so a run that logs nothing leaves it as it was; several
--directory trees are visited one after the other; an option the parser
refuses ends with a hint."""
import datetime
import os
import re
import time

import pytest

from app_helpers import LIST, RUN_HEADER, causes_taken_out, crc, make_tree, run_vesk

TREE = {"a": b"alpha", "sub": {"b": b"beta", "deeper": {"c": b"gamma"}}}


def listed(tree):
    make_tree(tree, TREE)
    assert run_vesk(tree, "-r", "-c", "-1").status == 0


def with_notes(tree):
    listed(tree)
    (tree / "new").write_bytes(b"a note, not a problem")
    (tree / "sub" / "deeper" / "c").rename(tree / "sub" / "deeper" / "c2")


def damaged(tree):
    listed(tree)
    (tree / "sub" / "b").write_bytes(b"BETA")


# (prepare, words, status, standard output with seconds as S; {root} the
# tree's path).
QUIET = [
    pytest.param(lambda tree: make_tree(tree, TREE), ["-r", "-c"], 0, [], id="creation"),
    pytest.param(listed, ["-r", "-t"], 0, [], id="verification"),
    pytest.param(listed, ["-r"], 0, [], id="automatic"),
    pytest.param(with_notes, ["-r", "-t"], 0, [], id="notes-only"),
    pytest.param(with_notes, ["-r", "--update"], 0, [], id="update"),
    pytest.param(listed, ["-r", "-x"], 0, [], id="expunge"),
    pytest.param(listed, ["-t", "--directory", "sub", "--directory", "sub/deeper"], 0, [], id="directories"),
    pytest.param(damaged, ["-r", "-t"], 1, [
        b"! Bad CRC: %s should be %s for {root}/sub/b" % (crc(b"BETA"), crc(b"beta")),
        b"# Scanned 3 directories (3 files, 14 bytes) in S seconds",
        b"# There were 1 mismatching CRC values found in total!"], id="problem"),
    pytest.param(listed, ["-t", "-b", "0"], 0, [
        b"! Invalid buffersize (0), using default (131072)",
        b"# Scanned 1 directories (1 files, 5 bytes) in S seconds"], id="option-problem"),
]


@pytest.mark.parametrize("prepare, words, status, lines", QUIET)
def test_quiet_says_nothing_when_nothing_is_wrong(tree, prepare, words, status, lines):
    prepare(tree)
    result = run_vesk(tree, "--quiet", *words)
    shown = [re.sub(rb" in \d+\.\d\d seconds", b" in S seconds", line) for line in causes_taken_out(result.out.splitlines())]
    assert (result.status, shown, result.err) == \
        (status, [line.replace(b"{root}", os.fsencode(tree)) for line in lines], b""), result


def header_time(header):
    stamp = re.match(rb"# Run of (\S+ \S+ \S+) in ", header).group(1).decode()
    return datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S %z").timestamp()


def test_a_log_gets_a_header_per_run_that_logs(tree):
    listed(tree)
    log = tree / "errors.log"
    # A run that logs nothing leaves no log, and one there as it was.
    assert run_vesk(tree, "-r", "-t", "-l", str(log)).status == 0
    assert not log.exists()
    (tree / "sub" / "b").write_bytes(b"changed")
    headers = []
    for _run in range(2):
        before = time.time()
        assert run_vesk(tree, "-r", "-t", "-l", str(log)).status == 1
        after = time.time()
        lines = log.read_bytes().split(b"\n")
        headers.append(lines[-4])
        # The header, then the run's lines.
        assert RUN_HEADER.fullmatch(lines[-4]) and lines[-3].startswith(b"! Bad CRC: ") and lines[-1] == b"", lines
        assert lines[-4] == b"# Run of %s in %s" % (lines[-4][9:34], os.fsencode(tree))
        assert before - 1 <= header_time(lines[-4]) <= after + 1
    assert len(log.read_bytes().split(b"\n")) == 7
    before = log.read_bytes()
    (tree / "sub" / "b").write_bytes(b"beta")
    assert run_vesk(tree, "-r", "-t", "-l", str(log)).status == 0
    assert log.read_bytes() == before


@pytest.mark.parametrize("words, env, zone, header", [
    pytest.param(["--directory", "sub", "--directory", "sub/deeper"], {}, rb"\+0000", b"{root}/sub, {root}/sub/deeper",
                 id="several-directories"),
    pytest.param(["-r", "--directory", "sub"], {"TZ": "EST5EDT"}, rb"-0[45]00", b"{root}/sub", id="zone"),
    pytest.param(["-r"], {"TZ": "Asia/Kolkata"}, rb"\+0530", b"{root}", id="half-hour-zone"),
])
def test_the_header_names_the_folders_and_the_zone(tree, words, env, zone, header):
    listed(tree)
    (tree / "sub" / "deeper" / "c").write_bytes(b"changed")
    result = run_vesk(tree, "-t", "-l", str(tree / "errors.log"), *words, env=env)
    assert result.status == 1, result
    first = (tree / "errors.log").read_bytes().split(b"\n")[0]
    assert RUN_HEADER.fullmatch(first)
    assert re.fullmatch(rb"# Run of \S+ \S+ %s in %s" % (zone, re.escape(header.replace(b"{root}", os.fsencode(tree)))),
                        first), first


def test_each_log_of_a_relative_name_gets_its_header(tree):
    listed(tree)
    (tree / "a").write_bytes(b"changed")
    (tree / "sub" / "deeper" / "c").write_bytes(b"changed")
    assert run_vesk(tree, "-r", "-t", "-l", "errors.log").status == 1
    for folder in (tree, tree / "sub" / "deeper"):
        lines = (folder / "errors.log").read_bytes().split(b"\n")
        assert RUN_HEADER.fullmatch(lines[0]) and lines[1].startswith(b"! Bad CRC: "), lines
        assert len(RUN_HEADER.findall((folder / "errors.log").read_bytes())) == 1
    assert not (tree / "sub" / "errors.log").exists()


def test_a_run_that_ends_early_logs_its_header_and_no_hint(tree):
    result = run_vesk(tree, "-t", "-l", "errors.log")
    assert result.status == 2 and result.err.startswith(b"ABORT: ") and b"vesk -h" not in result.err
    lines = (tree / "errors.log").read_bytes().split(b"\n")
    assert RUN_HEADER.fullmatch(lines[0]) and lines[1] == result.err.rstrip(b"\n") and lines[2:] == [b""]


@pytest.mark.parametrize("words", [["-q"], ["--no-such"], ["--codepage", "no-such-page"], ["-r", "-f"]])
def test_an_option_error_ends_with_a_hint(tree, words):
    result = run_vesk(tree, "-l", "errors.log", *words)
    err = result.err.split(b"\n")
    assert (result.status, result.out, len(err), err[0][:7], err[1:]) == (2, b"", 3, b"ABORT: ",
                                                                             [b"vesk -h for help", b""]), result
    assert not (tree / "errors.log").exists() or b"vesk -h" not in (tree / "errors.log").read_bytes()


def test_directories_are_visited_one_tree_after_the_other(tree):
    make_tree(tree, {"one": TREE, "two": TREE})
    result = run_vesk(tree, "-r", "-c", "-1", "--directory", "one", "--directory", "two")
    assert result.status == 0, result
    root = os.fsencode(tree)
    entered = [line[len(b"# Entering "):-3] for line in result.lines if line.startswith(b"# Entering ")]
    assert entered == [root + path for path in (b"/one", b"/one/sub", b"/one/sub/deeper",
                                                b"/two", b"/two/sub", b"/two/sub/deeper")], result.lines
    assert all((tree / top / "sub" / "deeper" / LIST).exists() for top in ("one", "two"))
