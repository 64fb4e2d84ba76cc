"""The bash completion, run in bash as bash runs it: the options where an
option goes, file names after -f/-l (also at the end of a cluster, "-rf") and
for a positional word, nothing after -b."""
import subprocess

import pytest

from install_helpers import COMPLETION, options

# Calls the completion function the script registered for vesk with the
# words given, the last one being the word under the cursor, and prints
# COMPREPLY one word a line.
DRIVER = r'''
source "$1"; shift
spec=$(complete -p vesk) || exit 3
function=${spec#*-F }; function=${function%% *}
COMP_WORDS=(vesk "$@"); COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
"$function" vesk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def complete(folder, *words):
    completed = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", str(COMPLETION), *words],
                               cwd=folder, capture_output=True, text=True, check=True, timeout=60)
    assert completed.stderr == ""
    return sorted(line for line in completed.stdout.splitlines() if line)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("completion")
    for name in ("list.txt", "log one.txt", "-odd", "[x]"):
        (path / name).write_text("")
    (path / "sub").mkdir()
    return path


EVERY_NAME = sorted(["list.txt", "log one.txt", "-odd", "[x]", "sub"])
# Each entry's first form, and its long form too ("-h" and "--help").
OPTION_WORDS = sorted({option.forms[0] for option in options()}
                      | {form for option in options() for form in option.forms if form.startswith("--")})

CASES = [
    (["-"], OPTION_WORDS),
    (["-r", "-"], OPTION_WORDS),
    (["-f", ""], EVERY_NAME),
    (["-F", "lo"], ["log one.txt"]),
    (["-r", "-l", "li"], ["list.txt"]),
    (["-L", "["], ["[x]"]),
    (["-rf", "l"], ["list.txt", "log one.txt"]),
    (["-f", "-"], ["-odd"]),            # the argument of -f, even when it begins with "-"
    (["-b", ""], []),
    (["-b", "-"], []),
    (["-bf", "-"], OPTION_WORDS),       # -b took "f": the next word is an option again
    (["-r", "l"], ["list.txt", "log one.txt"]),   # a positional word names the list
    (["-c", "su"], ["sub"]),
    (["--directory", ""], ["sub"]),      # directories only
    (["-r", "--dir"], ["--directory"]),
    (["--he"], ["--help"]),
    (["--dir", ""], ["sub"]),           # a long option by its own beginning, as vesk takes it
    (["-r", "--d", ""], ["sub"]),
    (["--directory", "sub", "--directory", ""], ["sub"]),
    (["--no", ""], EVERY_NAME),         # --no-progress takes no argument: a positional word
]


@pytest.mark.parametrize("words, expected", CASES, ids=[" ".join(c[0]) or "''" for c in CASES])
def test_completion(folder, words, expected):
    assert complete(folder, *words) == expected


def test_every_option_is_offered_once():
    offered = complete(".", "-")
    assert offered == OPTION_WORDS and len(offered) == len(set(offered))
    assert {"-c", "-t", "-x", "-r", "-f", "-l", "-b", "-h", "--help", "--directory"} <= set(OPTION_WORDS)
