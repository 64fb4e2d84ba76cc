"""The run's settings and totals, in one place.

The command line sets the settings before the first directory is visited;
the visits add to the totals. Every other module reads them here as
state.name, so that a change made by one is seen by all.
"""
from _collections import deque

DEFAULT_LIST_NAME = b"vsk-crc.txt"
DEFAULT_BUFFERSIZE = 131072
DEFAULT_CODEPAGE = "cp1252"     # that of most lists made on Windows

# The values the settings take.
AUTOMATIC, CREATE, TEST, EXPUNGE = 0, 1, 2, 3      # the run's mode
UPDATE = 4                                          # --update
TO_FILE, TO_SCREEN = 1, 2                           # where creation lines go (bits)
EVERYTHING, PROBLEMS, NOTHING = 0, 1, 2             # what a run prints
VESK_FORM, SFV_FORM = 0, 1                          # the forms of a list

EXIT_OK, EXIT_PROBLEMS, EXIT_ABORTED = 0, 1, 2

# Settings, changed by the command line before the first directory.
crcfilename = DEFAULT_LIST_NAME
recurse = 0
mode = AUTOMATIC
printmode = TO_FILE | TO_SCREEN
caseSensitive = 0
deathmode = 0
buffersize = DEFAULT_BUFFERSIZE
logfile = None
# What a run says on standard output: everything, only its problems and the
# run's totals (--quiet), or nothing (--status: the exit status tells).
verbosity = EVERYTHING
show_all = False    # --all: names beginning with "." too
places = []         # the directories of --directory, as given
list_form = VESK_FORM   # --sfv: new lists in SFV form
portable = False    # --portable: notes on names that will not survive FAT, exFAT or Windows
list_codepage = DEFAULT_CODEPAGE    # --codepage
exclusions = []     # --exclude: the patterns, as given
one_file_system = False     # --one-file-system: the walk stays on the device it starts on
# --json: standard output holds one JSON object a line for each event of the
# run instead of its lines.
json_events = False
one_list = False    # --one-list: one list for the whole tree, at its top
# A progress line on standard error: when it is a terminal (None), or as
# --progress (True) and --no-progress (False) say.
progress_wanted = None

# The run's progress and totals.
dirs = deque([None])    # directories still to visit; None: the one the run starts in
# The trees of --directory after the first, each begun once the one before
# it is done (its subdirectories were visited).
later_trees = deque()
Gerrors = 0         # CRC mismatches
Gbytes = 0
Gfiles = 0
Gunverified = 0     # listed files that were missing or could not be read
Gproblems = 0       # every "! " line: decides the status
# The subfolders whose files a list above names by their paths: the
# folder's absolute path -> (the list's path, the names it gives there),
# until the folder's visit.
named_below = {}
path_list_roots = {}    # the folders of the lists that name paths -> the list's path
# With one list for the tree: its path once its top was visited, and the
# list being written (create.TreeList) from the top's visit to the run's end.
tree_list_path = None
tree_list = None
# A recursive verification's listed files missing from their folders and
# its new files (moves.MoveIndex), told at the run's end.
moves = None
# (st_dev, st_ino) of the files this run has appended to: a file read ahead
# of such a write must be read again.
written_files = set()


def covers_several_directories():
    return recurse or len(places) > 1
