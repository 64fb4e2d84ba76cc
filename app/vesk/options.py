"""The command-line options, defined once: each option's letters and long
name, the name of its argument, what it does to the run's settings, and its
line of help. The option strings of the parser and the help text are made
from this table; a test holds dist/options.txt (the manual page and the
shell completion) against it."""
from .state import CREATE, EXPUNGE, NOTHING, PROBLEMS, SFV_FORM, TEST, TO_FILE, TO_SCREEN, UPDATE

# What an option does. SET: setting = value; NAME: setting = the argument as
# bytes; TEXT: setting = the argument as given; ADD: the argument as bytes
# added to the setting's list; BLOCK_SIZE: the setting from a number (-b);
# HELP and SHOW_VERSION print and end the run.
SET, NAME, TEXT, ADD, BLOCK_SIZE, HELP, SHOW_VERSION = range(7)


class Option:
    """letters: its one-letter forms ("" for none); long: its long name, or
    None; argument: the name of its argument, or None; does: (what, setting,
    value) as above; first: whether it takes effect before every other
    option (it decides what the others may print on the way); help: its
    line in the help text, among the letters' lines when it begins with one
    "-", among the long options' when with "--"."""
    __slots__ = ("letters", "long", "argument", "does", "first", "help")

    def __init__(self, letters, long, argument, does, help, first=False):
        self.letters = letters
        self.long = long
        self.argument = argument
        self.does = does
        self.first = first
        self.help = help

    def forms(self):
        """As the parser gives them: "-c", "--all"."""
        return ["-" + letter for letter in self.letters] + ([] if self.long is None else ["--" + self.long])


OPTIONS = (
    Option("tT", None, None, (SET, "mode", TEST),
           " -t     - force TEST files in current directory against stored CRC values"),
    Option("cC", None, None, (SET, "mode", CREATE),
           " -c     - force CREATION (or re-creation) of CRC text file in current directory"),
    Option("sS", None, None, (SET, "caseSensitive", 1),
           " -s     - case SENSITIVITY in filenames, default is non-sensitive"),
    Option("rR", None, None, (SET, "recurse", 1),
           " -r     - RECURSE through subdirectories (writes/reads file in each dir)"),
    Option("xX", None, None, (SET, "mode", EXPUNGE),
           " -x     - EXPUNGE (delete) the vsk-crc.txt file from directory(s)"),
    Option("dD", None, None, (SET, "deathmode", 1),
           " -d     - DELETE any files with mismatched CRC values (use with care!)"),
    Option("1", None, None, (SET, "printmode", TO_FILE),
           " -1     - do not write CRC creation lines to screen (default: screen & file)"),
    Option("2", None, None, (SET, "printmode", TO_SCREEN),
           " -2     - do not write CRC creation lines to file (default: screen & file)"),
    Option("fF", None, "file", (NAME, "crcfilename", None),
           " -f filename    - alternate FILENAME to use other than vsk-crc.txt"),
    Option("lL", None, "file", (NAME, "logfile", None),
           " -l logfile     - LOG errors to this file (warning: no file sharing support)"),
    Option("bB", None, "size", (BLOCK_SIZE, "buffersize", None),
           " -b buffersize  - set the file BUFFER size in bytes (default: 131072)"),
    Option("", "quiet", None, (SET, "verbosity", PROBLEMS),
           " --quiet            - print only problems and the final totals", first=True),
    Option("", "status", None, (SET, "verbosity", NOTHING),
           " --status           - print nothing; the exit status tells the result", first=True),
    Option("", "json", None, (SET, "json_events", True),
           " --json             - print one JSON object a line for each event, not lines", first=True),
    Option("", "directory", "directory", (ADD, "places", None),
           " --directory DIR    - work in DIR as if started there; may be repeated"),
    Option("", "all", None, (SET, "show_all", True),
           ' --all              - also list and verify names beginning with "."'),
    Option("", "sfv", None, (SET, "list_form", SFV_FORM),
           " --sfv              - write new lists in SFV form; both forms are verified"),
    Option("", "update", None, (SET, "mode", UPDATE),
           " --update           - add lines for new files to each list, drop gone ones"),
    Option("", "progress", None, (SET, "progress_wanted", True),
           " --progress         - show progress on standard error (default: on a terminal)"),
    Option("", "no-progress", None, (SET, "progress_wanted", False),
           " --no-progress      - show no progress"),
    Option("", "exclude", "pattern", (ADD, "exclusions", None),
           " --exclude PATTERN  - leave out new names that match PATTERN (* ? [...])"),
    Option("", "one-file-system", None, (SET, "one_file_system", True),
           " --one-file-system  - with -r, do not enter directories on other file systems"),
    Option("", "one-list", None, (SET, "one_list", True),
           " --one-list         - with -r, one list at the top naming each file by path"),
    Option("", "portable", None, (SET, "portable", True),
           " --portable         - note names that will not survive FAT, exFAT or Windows"),
    # Checked with the other settings, once -h had its chance.
    Option("", "codepage", "page", (TEXT, "list_codepage", None),
           " --codepage NAME    - code page of a list's names that are not UTF-8 (cp1252)"),
    Option("hH?", "help", None, (HELP, None, None),
           " --help             - print this help"),
    Option("", "version", None, (SHOW_VERSION, None, None),
           " --version          - print the version"),
)

# The option strings of the parser (getopt): letters, ":" after one that
# takes an argument; long names, "=" after one that does.
OPTION_LETTERS = "".join(letter + (":" if option.argument else "")
                         for option in OPTIONS for letter in option.letters)
LONG_OPTIONS = [option.long + ("=" if option.argument else "") for option in OPTIONS if option.long]
BY_FORM = {form: option for option in OPTIONS for form in option.forms()}

HELP_HEAD = """
vesk - Quillor (1999-11-18)
------------------------------------------
 Most of the time you will need no command line arguments. By default
 if vsk-crc.txt exists in the current directory, files will be verified;
 if it doesn't exist, then a vsk-crc.txt file will be created.

"""
HELP_LETTERS_END = """
CRC calculations here are ZIP/Zlib compatible (not SFV compatible).
"""
# Each long option may be shortened to any beginning that is its own.
HELP_LONG_HEAD = "Long options:\n"
HELP_TAIL = """
A bad CRC is followed by its cause, from the size and time in the list:
 truncated, grown, changed after the list was made, or same size and time,
 different content (damage nothing meant to make).
With -r, each list records its directory's subdirectories; -r -t reports
 one that is gone ("! Missing DIR/") and a new one, as it does for files.
A list may name files in subfolders by their paths ("sub/x", "sub\\x"):
 they are checked there, never dropped by --update, and a path that leaves
 the list's folder ("..", absolute) is refused and reported.
A listed file missing while exactly one new file has its CRC and size is
 reported as renamed ("* renamed: old -> new"), not as missing and new;
 with -r, one found new in another folder as moved ("* moved: a/x -> b/y"),
 the missing and new files told at the run's end.
--update never reads a file its list already names (a verification checks
 it); a directory without a list gets one.
A .veskignore file in a directory holds patterns, one a line, that hold
 there and below, as those of --exclude do. A name a list already gives is
 checked (and kept by --update) whatever the patterns say.
Lists from Windows and macOS are read as they are: UTF-8 or UTF-16 with a
 byte-order mark, any line ends; names match in either Unicode form and,
 without -s, in any letter case; VSK-CRC.TXT is the list vsk-crc.txt.
"""


def help_text():
    """The whole help: the letters' lines, then the long options'."""
    letters = "".join(option.help + "\n" for option in OPTIONS if not option.help.startswith(" --"))
    long = "".join(option.help + "\n" for option in OPTIONS if option.help.startswith(" --"))
    return HELP_HEAD + letters + HELP_LETTERS_END + "\n" + HELP_LONG_HEAD + long + HELP_TAIL + "\n"
