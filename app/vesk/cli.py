"""The command line: the options applied to the settings, the checks made
before anything is touched, and the run's end (its ABORT line and status).
The only module that ends the process."""
import _signal
import errno
import getopt
import os
import sys
import time
from . import state, console, crc
from .about import VERSION
from .state import CREATE, DEFAULT_CODEPAGE, DEFAULT_LIST_NAME, EXIT_ABORTED, EXIT_OK, EXIT_PROBLEMS, EXPUNGE, TEST, TO_FILE, TO_SCREEN, \
    UPDATE, covers_several_directories
from .text import as_bytes, errtext
from .stops import Stopped, catch_stop_signals, hold_stops, note_stop, pass_stop_on, stopped_line
from .console import HELP_HINT, OutputLost, RunEnded, abort, event, out_err, report, reserve_standard_streams, \
    say_abort, silence_stdout, start_progress, write_out
from .options import ADD, BLOCK_SIZE, BY_FORM, HELP, LONG_OPTIONS, NAME, OPTION_LETTERS, SET, SHOW_VERSION, TEXT, \
    help_text

BUFFERSIZE_WORD = r"\s*[+-]?[0-9]+\s*"
LARGEST_BUFFERSIZE = 2147483647


def end_without_output(err):
    """The end of a run whose standard output went away. A reader that closed
    the pipe is the normal end of `vesk ... | head`: nothing more is said."""
    silence_stdout()
    if err.errno != errno.EPIPE:
        say_abort(b"ABORT: Can't write to standard output: %s" % errtext(err))
    leave(EXIT_ABORTED)


def finish(status):
    if console.stdout is not None:
        try:
            console.stdout.flush()
        except OSError as err:
            end_without_output(err)
    leave(status)


def leave(status):
    """End the process: by the stop signal that came, if one did, else
    with the status. Every caller has flushed the output; the log and the
    lists are closed after each use, and the reader threads are let go
    here: nothing is left for the interpreter's finalisation to close, and
    the launcher ends the process without it (finalise = False; a plain
    interpreter finalises all the same)."""
    pass_stop_on()
    crc.let_readers_go()
    end = SystemExit(status)
    end.finalise = False
    raise end


def help():
    if console.stdout is None:
        raise OutputLost(OSError(errno.EBADF, os.strerror(errno.EBADF)))
    try:
        console.stdout.write(help_text().encode("ascii"))
    except OSError as err:
        raise OutputLost(err) from None
    finish(EXIT_OK)


def version():
    write_out(b"vesk " + as_bytes(VERSION) + b"\n")     # asked for, so shown with --json too
    finish(EXIT_OK)


def parse_buffersize(word):
    """The block size of -b, or None when the word is not a usable number."""
    import re
    if not re.fullmatch(BUFFERSIZE_WORD, word, re.ASCII):
        return None
    # Checked before the conversion, which refuses thousands of digits.
    if len(word.strip().lstrip("+-").lstrip("0")) > len(str(LARGEST_BUFFERSIZE)):
        return None
    value = int(word)
    if not 1 <= value <= LARGEST_BUFFERSIZE:
        return None
    return value


def checked_codepage(word):
    """The name of the code page of --codepage: one that reads bytes as
    text."""
    import codecs
    try:
        codec = codecs.lookup(word)
        b"A".decode(word)
    except (LookupError, UnicodeError, ValueError):
        codec = None
    if codec is None or not getattr(codec, "_is_text_encoding", True):
        abort(b"ABORT: Unknown code page: %s" % as_bytes(word), HELP_HINT)
    return word


def apply_option(option, argument):
    """Do what the table says the option does; the options that take
    effect first are in force already."""
    what, setting, value = option.does
    if option.first:
        return
    if what == SET:
        setattr(state, setting, value)
    elif what == NAME:
        setattr(state, setting, as_bytes(argument))
    elif what == TEXT:
        setattr(state, setting, argument)
    elif what == ADD:
        getattr(state, setting).append(as_bytes(argument))
    elif what == BLOCK_SIZE:
        value = parse_buffersize(argument)
        if value is None:
            # The run goes on with a block size in force; the results do not
            # depend on it, so this does not count as a problem.
            line = b"! Invalid buffersize (%s), using default (%d)" % (as_bytes(argument), state.buffersize)
            report(line)
            event("note", text=line)
        else:
            setattr(state, setting, value)
    elif what == HELP:
        help()
    elif what == SHOW_VERSION:
        version()


def apply_word(word):
    if word in ("c", "C"):
        state.mode = CREATE
    elif word in ("t", "T"):
        state.mode = TEST
    elif word in ("x", "X"):
        state.mode = EXPUNGE
    elif word in ("/?", "/h", "/H"):
        help()
    else:
        state.crcfilename = as_bytes(word)


def shared_by_every_directory(name):
    """Whether a list name leads to one file from every directory of the
    run: an absolute path, or one that climbs out with "..". A recursive run
    would then write each directory's list over the last one, or check each
    directory against another one's list."""
    return os.path.isabs(name) or b".." in name.split(b"/")


def check_settings():
    if not state.crcfilename:
        abort(b"ABORT: The list name is empty")
    if state.mode == UPDATE and state.printmode != TO_FILE | TO_SCREEN:
        # An update writes only what changed and shows what it did: a list
        # without its lines (-2) or lines kept off the screen (-1) have no
        # meaning for it.
        abort(b"ABORT: --update cannot be combined with -1 or -2")
    if state.list_codepage != DEFAULT_CODEPAGE:
        checked_codepage(state.list_codepage)     # the default is known to be there
    if state.one_list and not state.recurse:
        abort(b"ABORT: --one-list lists a whole tree: it needs -r")
    if state.one_list and len(state.places) > 1:
        abort(b"ABORT: --one-list makes one list for one tree, but --directory names several")
    if state.recurse and len(state.places) < 2 and (state.one_list or state.mode == TEST) \
            and shared_by_every_directory(state.crcfilename):
        # A list kept elsewhere (a read-only snapshot, a disc) is the one
        # list of the tree it names by paths.
        state.one_list = True
    elif covers_several_directories() and shared_by_every_directory(state.crcfilename):
        how = b"With -r" if state.recurse else b"With several directories"
        abort(b"ABORT: %s each directory needs its own list, but %s would be one file for all of them"
              % (how, state.crcfilename))
    # A folder's name where the list's name goes would make a file of that
    # name in every folder of the run.
    if state.crcfilename != DEFAULT_LIST_NAME and os.path.isdir(state.crcfilename):
        abort(b"ABORT: %s is a directory, not a list name (to work in it: --directory %s)"
              % (state.crcfilename, state.crcfilename))
    for pattern in state.exclusions:
        checked_pattern(pattern)
    if state.places:
        start_in_places()


def checked_pattern(pattern):
    """A pattern of --exclude that can be matched."""
    from .exclusion import Pattern, as_text
    try:
        Pattern(as_text(pattern))
    except ValueError as err:
        abort(b"ABORT: Not a pattern for --exclude: \"%s\" (%s)" % (pattern, as_bytes(str(err))))


def start_in_places():
    """Start the run in the directories of --directory: one is made the
    current directory, as if the run had started there; several are queued,
    each entered in its turn. Every one must be a directory before anything
    is done; a relative one is taken from where the run starts."""
    from . import walk      # here, not at the start: -h needs none of the tree
    found = []
    for word in state.places:
        try:
            fd = os.open(word, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as err:
            abort(b"ABORT: Can't enter %s: %s" % (word, errtext(err)))
        try:
            found.append(walk.QueuedDir(os.path.realpath(word), os.fstat(fd), exact=False))
            if len(state.places) == 1:
                os.fchdir(fd)
        except OSError as err:
            abort(b"ABORT: Can't enter %s: %s" % (word, errtext(OSError(err.errno, err.strerror, word))))
        finally:
            os.close(fd)
    if len(found) > 1:
        # One tree after the other: the first is visited now, and the next
        # once every directory queued below it is done.
        state.dirs.clear()
        state.dirs.append(found[0])
        state.later_trees.extend(found[1:])


def run_folders():
    """The folders the run works in, as its log header names them (before
    they are checked: a run that ends on one logs its header too)."""
    if state.places:
        return [os.path.realpath(place) for place in state.places]
    try:
        return [os.getcwdb()]
    except OSError:
        return [b"."]   # a start directory that is gone: its visit says so


def read_command_line(words):
    # The whole line is parsed before anything takes effect: a bad option
    # anywhere stops the run before any directory is touched.
    try:
        # Options may follow the words, as in most tools ("--" ends them).
        options, positional = getopt.gnu_getopt(words, OPTION_LETTERS, LONG_OPTIONS)
    except getopt.GetoptError as err:
        abort(b"ABORT: " + as_bytes(err.msg), HELP_HINT)
    options = [(BY_FORM[form], argument) for form, argument in options]
    # The options that decide what the run prints take effect before the
    # others, so that what those say on the way obeys them wherever they stand.
    for option, _argument in options:
        if option.first:
            setattr(state, option.does[1], option.does[2])
    for option, argument in options:
        apply_option(option, argument)
    for word in positional:
        apply_word(word)
    if state.logfile:
        console.note_run_start(time.time(), run_folders())
    check_settings()


def main():
    try:
        reserve_standard_streams()
        catch_stop_signals()
        read_command_line(sys.argv[1:])
        start_progress()
        from .run import run    # here, not at the start: -h needs none of it
        run()
    except RunEnded as end:
        end_early(end.line, end.hint)
    except Stopped as stop:
        end_early(stopped_line(stop.signum))
    except KeyboardInterrupt:
        # Ctrl-C before the stop signals were caught.
        note_stop(_signal.SIGINT)
        end_early(b"ABORT: Interrupted")
    except OutputLost as lost:
        end_without_output(lost.err)
    except OSError as err:
        end_early(b"ABORT: %s" % errtext(err))
    except Exception:
        # A fault of this program: show where it happened, and never let the
        # run look successful.
        sys.excepthook(*sys.exc_info())
        end_early(b"ABORT: internal error")
    hold_stops()
    finish(EXIT_PROBLEMS if state.Gproblems else EXIT_OK)


def end_early(line, hint=None):
    """End a run that something outside its steps stopped (a signal, an
    error no step expected), with its ABORT line on standard error, and the
    hint that follows it, if any (never in the log)."""
    hold_stops()
    say_abort(line)
    if hint is not None:
        out_err(hint)
    finish(EXIT_ABORTED)
