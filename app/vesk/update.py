"""Update: a list brought up to date with its directory. Lines are added for
new files and dropped for files that are gone; the files it already lists
are neither read nor looked at again, and every other line stays as it is,
byte for byte, the header's time included."""
from . import state
from .state import SFV_FORM, VESK_FORM
from .text import as_bytes, errtext
from .files import DIRECTORY, DIRECTORY_LINK, LinkNotFollowed, REGULAR, classify, path_prefix
from .console import abort, event, list_problem, problem, say
from .listformat import BLANK, CRC_LINES, HEADER_STARTS, LINE_END, LIST_PIECE, NOT_A_LIST_LINE, SFV_CRC_LINE, SFV_DETAILS_LINE, SUBDIRECTORY_LINE, SUBDIRECTORY_RECORDS, TIME_ZONE_LINE, UTF16_BOMS, UTF8_BOM, HASHED_SFV_LINE, UndecodableList, can_be_listed, list_line, list_lines, listed_path, names_a_path, settled, \
    subdirectory_records, totals_fields
from .listtime import InZone, readable_zone
from .names import AMBIGUOUS, NOT_FOUND, NameMatcher, among, match_a_reading
from .listio import ListWriter, NotAList, open_list
from .listing import EXCLUDED, LEAVE_OUT, LEFT_ALONE, PASS_OVER, SUBDIRECTORY_ONLY, listing
from .walk import list_unreadable, note_skipped, queue_dir, queue_subdirs, settle
from .create import examine_for_list, line_for_list


class ListSurvey:
    """What an update learns of a list before it writes anything.

    bad: the first line that is neither blank, nor a comment, nor a CRC
    line (0: none); lines: how many lines it has; utf16: whether it is
    written in UTF-16; mark: the UTF-8 byte-order mark it begins with, or
    nothing; line_end: its first line end as written (CR LF when it has
    none); form: its form (that of its first CRC line, or of its first
    comment); last_crc: its last CRC line (0: none); header: whether it begins with the header vesk writes,
    header_end: its last line that belongs to the header (the header, or
    the line after it that names the zone of its times), zone: that zone
    (None: none named), blank_after_header: a blank line after them;
    records_at: its first line that
    records subdirectories (0: none), records: the names recorded;
    totals_at: its totals line as creation writes it (0: none); paths: the
    paths into subfolders it gives, as parts; listed: for
    each entry of the listing, whether a line gives its name; absent: the
    names no entry has, in file order; hidden: the names beginning with "."
    it gives.
    """
    __slots__ = ("bad", "lines", "utf16", "mark", "line_end", "form", "last_crc", "header", "header_end", "zone",
                 "blank_after_header", "records_at", "records", "totals_at", "listed", "absent", "hidden", "paths")

    def __init__(self, count):
        self.bad = self.lines = self.last_crc = self.records_at = self.totals_at = self.header_end = 0
        self.zone = None
        self.utf16 = False
        self.mark = b""
        self.line_end = LINE_END
        self.form = None
        self.header = self.blank_after_header = False
        self.records = []
        self.listed = bytearray(count)
        self.absent = []
        self.hidden = []
        self.paths = []     # the parts of each path into a subfolder it gives


def update_lines(f, form=None):
    """(number, line, kind, fields) of each line of an open list, from its
    start: the line as list_lines() gives it, told apart as verification
    tells it (a UTF-8 mark before the first CRC line is passed over), in
    the list's form when it is given (see settled())."""
    f.seek(0)
    crc_seen = False
    for number, line in list_lines(f):
        if line is None:
            yield number, None, NOT_A_LIST_LINE, None
            continue
        read = line[len(UTF8_BOM):] if not crc_seen and line.startswith(UTF8_BOM) else line
        kind, fields = list_line(read)
        if form is not None:
            kind, fields = settled(kind, fields, form)
        crc_seen = crc_seen or kind in CRC_LINES or kind == HASHED_SFV_LINE
        yield number, line, kind, fields


def survey_list(f, positions):
    """The ListSurvey of an open list for the names of the listing
    (positions: name -> position). Reading stops at the first line that is
    not a list line."""
    survey = ListSurvey(len(positions))
    head = f.read(LIST_PIECE)
    if head.startswith(UTF16_BOMS):
        survey.utf16 = True
        return survey
    if head.startswith(UTF8_BOM):
        survey.mark = UTF8_BOM
    import re
    end = re.search(rb"\r*\n|\r(?=.)", head, re.DOTALL)
    if end is not None:
        survey.line_end = end.group()
    first_comment = None
    hashed = []     # (number, name) of the HASHED_SFV_LINEs: CRC lines if the list is SFV
    for number, line, kind, fields in update_lines(f):
        survey.lines = number
        if kind == NOT_A_LIST_LINE:
            survey.bad = number
            break
        if kind == HASHED_SFV_LINE:
            hashed.append((number, fields[1]))
            continue
        if kind in CRC_LINES:
            survey.last_crc = number
            if survey.form is None:
                survey.form = SFV_FORM if kind == SFV_CRC_LINE else VESK_FORM
            survey_name(survey, positions, fields[1])
            continue
        if kind in SUBDIRECTORY_RECORDS:
            survey.records_at = survey.records_at or number
            if kind == SUBDIRECTORY_LINE:
                survey.records.append(fields)
        elif number == 1 and line.startswith(HEADER_STARTS):
            survey.header = True
            survey.header_end = 1
        elif kind == TIME_ZONE_LINE and survey.zone is None:
            survey.zone = fields
            if number == 2 and survey.header:
                survey.header_end = 2
        elif number == survey.header_end + 1 and kind == BLANK:
            survey.blank_after_header = survey.header
        elif kind != BLANK and totals_fields(line) is not None:
            survey.totals_at = number
        if first_comment is None and kind != BLANK:
            first_comment = SFV_FORM if line.lstrip().startswith(b";") else VESK_FORM
    if survey.form is None:
        survey.form = first_comment if first_comment is not None else SFV_FORM if hashed else VESK_FORM
    if survey.form == SFV_FORM:
        for number, name in hashed:
            survey.last_crc = max(survey.last_crc, number)
            survey_name(survey, positions, name)
    return survey


def survey_name(survey, positions, name):
    """Note a name a CRC line of the list gives. A path into a subfolder,
    or one that leaves the folder, is never gone: its line stays as it is
    (a verification checks it at its path, or refuses it)."""
    if name not in positions and names_a_path(name):
        parts = listed_path(name)
        if parts is None:
            return
        if len(parts) > 1:
            survey.paths.append(parts)
            return
        if parts[0] not in positions:
            return      # "./x" of an x that is not there: kept, a verification finds it missing
        name = parts[0]
    if name.startswith(b"."):
        survey.hidden.append(name)
    position = positions.get(name)
    if position is None:
        survey.absent.append(name)
    else:
        survey.listed[position] = 1


def why_not_updated(survey):
    """Why a list is not one an update may rewrite, or None. A file of
    comments alone, without the header, is someone's notes, as creation
    sees it."""
    if survey.utf16:
        return b"it is written in UTF-16"
    if survey.bad:
        return b"line %d is not a CRC line" % survey.bad
    if survey.lines and not survey.header and not survey.last_crc:
        return b"it is not a CRC list"
    return None


def claim_absent(survey, positions):
    """Match the listed names no entry has exactly to entries in another
    letter case, as verification does, marking those entries listed; (the
    names that found no entry, entry name -> the listed names that stand
    for it). A name several entries could be keeps its line, and none of
    them is added on a guess."""
    matcher = NameMatcher(positions, survey.listed.__getitem__, state.caseSensitive)
    gone, standing_for = set(), {}
    for name in survey.absent:
        how, found = matcher.match(name)
        if how == NOT_FOUND:
            how, found, _read_how = match_a_reading(matcher.match, name,
                                                    lambda found: survey.listed[positions[found]])
        if how == NOT_FOUND:
            gone.add(name)
            continue
        for entry_name in (found if how == AMBIGUOUS else (found,)):
            survey.listed[positions[entry_name]] = 1
            standing_for.setdefault(entry_name, []).append(name)
    return gone, standing_for


def plan_update(survey, left_alone, list_file, rules=None):
    """The plan of an update: what the list names is passed over, unread
    (and its line kept, whatever the exclusion rules say); a name the rules
    match gets no line (a subdirectory the list records stays recorded and
    is still entered); a name with a line break is left out; every other
    file is read for its new line."""
    is_a_list_name = list_file.is_a_list_name
    listed = survey.listed
    excludes = rules.excludes if rules else None
    recorded = among(survey.records)

    def plan(entry, position):
        if position in left_alone:
            entry.plan = left_alone[position]
        elif listed[position] or is_a_list_name(entry.name):
            entry.plan = PASS_OVER
        elif excludes is not None and excludes(entry.name):
            entry.plan = SUBDIRECTORY_ONLY if recorded(entry.name) else EXCLUDED
        elif not can_be_listed(entry.name):
            entry.plan = LEAVE_OUT
    return plan


def new_entries(folder, form, gone, standing_for, recorded):
    """Go over the directory in sorted order: the (name, list entry, size)
    of each new file, read now, and, added to gone, the listed names that a
    directory has taken the place of. Subdirectories are noted, and queued
    with -r; recorded(name): whether the list records a subdirectory of
    that name (it had a list of its own)."""
    prefix = path_prefix(folder.list_file.cwd)
    is_a_list_name = folder.list_file.is_a_list_name
    added = []
    for entry, found in folder.each():
        if entry.plan == LEFT_ALONE or entry.plan == EXCLUDED or is_a_list_name(entry.name):
            continue
        if entry.plan == PASS_OVER or entry.plan == SUBDIRECTORY_ONLY:
            # A listed name: only one the listing did not see as a file is
            # looked at, for a directory that took its place. A hidden name
            # the list records as a subdirectory is looked at as one.
            if entry.kind != REGULAR:
                examine_listed(prefix, entry, folder, gone, standing_for)
            continue
        found = found or examine_for_list(prefix, entry, recorded)
        if entry.kind == DIRECTORY:
            folder.note_subdirectory(entry.name)
        if found is None:
            continue
        text = line_for_list(prefix, entry.name, found, form)
        if text is not None:
            added.append((entry.name, text, found[1]))
    return added


def examine_listed(prefix, entry, folder, gone, standing_for):
    try:
        kind, info = classify(entry.name)
    except OSError:
        return      # vanished meanwhile: the next update sees it gone
    if kind in (DIRECTORY, DIRECTORY_LINK) and entry.plan == PASS_OVER:
        gone.add(entry.name)
        gone.update(standing_for.get(entry.name, ()))
    if kind == DIRECTORY:
        had_list = entry.plan == SUBDIRECTORY_ONLY
        if not state.recurse or queue_dir(prefix + entry.name, info, expects_list=had_list) or had_list:
            folder.note_subdirectory(entry.name)
    elif kind == DIRECTORY_LINK and state.recurse:
        note_skipped(prefix + entry.name, kind, info)


class ListChanged(Exception):
    """The list read again for its rewrite is not the one surveyed."""


class Rewrite:
    """What an update changes in a list: the new files' entries (name, text,
    size) in the order they go in, the names whose lines are dropped, the
    subdirectories to record (None: the list's records, if any, stay), and
    the survey of the list. Counts what was dropped as it goes."""

    def __init__(self, survey, added, gone, records):
        self.survey = survey
        self.added = added
        self.gone = gone
        self.records = records
        self.dropped = []           # the names dropped, in file order, once each
        self.dropped_names = set()
        self.dropped_lines = 0
        self.dropped_bytes = 0      # None once a dropped line gives no size

    def write(self, f, write):
        """Write the updated list, reading the old one from the start. Every
        line ends as the list's first one does (a list that mixed its line
        ends gets one kind), and new lines too."""
        survey = self.survey
        insert_after = survey.last_crc or survey.header_end + survey.blank_after_header
        line_end = survey.line_end
        write(survey.mark)
        if insert_after == 0:
            self.write_added(write, line_end)
        dropped_sizes = {}      # an SFV list's sizes, from the comments before their lines
        for number, line, kind, fields in update_lines(f, survey.form):
            if kind == SFV_DETAILS_LINE and fields[0] in self.gone:
                dropped_sizes[fields[0]] = fields[1]
            elif kind in CRC_LINES and fields[1] in self.gone:
                self.drop(fields[1], fields[2] if fields[2] is not None else dropped_sizes.pop(fields[1], None))
            elif kind in SUBDIRECTORY_RECORDS and self.records is not None:
                if number == survey.records_at:
                    for record in subdirectory_records(self.records, survey.form):
                        write(record + line_end)
            else:
                if number == survey.totals_at and number > survey.last_crc:
                    line = self.totals(line)
                # A last line without its end gets one: lines may follow it.
                write(line + line_end)
            if number == insert_after:
                self.write_added(write, line_end)

    def write_added(self, write, line_end):
        for _name, text, _size in self.added:
            write(text.replace(b"\n", line_end) + line_end)

    def drop(self, name, size):
        if name not in self.dropped_names:
            self.dropped_names.add(name)
            self.dropped.append(name)
        self.dropped_lines += 1
        if size is None or self.dropped_bytes is None:
            self.dropped_bytes = None
        else:
            self.dropped_bytes += size

    def totals(self, line):
        """The totals line with the files and bytes the list now gives; as
        it was when a dropped line gave no size. The seconds stay those of
        the creation."""
        fields = totals_fields(line)
        if self.dropped_bytes is None or fields is None:
            return line     # (None: the list changed since it was surveyed, which is found at the end)
        mark, files, size, rest = fields
        files = int(files) - self.dropped_lines + len(self.added)
        size = int(size) - self.dropped_bytes + sum(entry[2] for entry in self.added)
        if files < 0 or size < 0:
            return line     # the line was not this list's count
        return b"%s %d files (%d bytes)%s" % (mark, files, size, rest)


def update_list(folder):
    """Bring the list of the current directory up to date."""
    list_file = folder.list_file
    list_path = list_file.absolute
    try:
        f = open_list(list_file.path)
    except LinkNotFollowed as err:
        list_problem(b"! Can't update %s: %s" % (list_path, as_bytes(str(err))), list_path)
        queue_subdirs()
        return
    except OSError as err:
        list_unreadable(list_file, err)
        return
    with f:
        try:
            folder.listing = listing(hidden_pending=True)
        except OSError as err:
            problem(b"! Can't read directory %s: %s" % (list_file.cwd, errtext(err)))
            return
        positions = dict(zip(folder.listing.names, range(len(folder.listing.names))))
        try:
            survey = survey_list(f, positions)
        except (OSError, UndecodableList) as err:
            list_unreadable(list_file, err)
            return
        refusal = why_not_updated(survey)
        if refusal is not None:
            list_problem(b"! Not updating %s: %s" % (list_path, refusal), list_path)
            queue_subdirs()
            return
        if survey.paths and state.recurse:
            from .pathlines import note_paths_kept
            note_paths_kept(survey.paths, list_file.cwd, list_path)
        gone, standing_for = claim_absent(survey, positions)
        del positions
        # The hidden subdirectories the list records are looked at without
        # --all: their records are kept while they are there.
        left_alone = folder.listing.left_alone(survey.hidden, survey.records)
        folder.start(plan_update(survey, left_alone, list_file, settle(folder.listing, list_file.cwd)), sort=True)
        # New lines give their times in the zone the list's times are in.
        with InZone(readable_zone(survey.zone)):
            added = new_entries(folder, survey.form, gone, standing_for, among(survey.records))
        records = folder.subdirs if survey.records_at and folder.subdirs != survey.records else None
        if not added and not gone and records is None:
            say(b"# %s is up to date" % list_path)
            return
        change = Rewrite(survey, added, gone, records)
        surveyed = f.fingerprint
        writer = ListWriter(list_file.path, list_file.absolute, list_file.cwd,
                            folder.device if list_file.name is not None else None)
        try:
            writer.open(folder.listing.temporaries if list_file.name is not None else ())
            change.write(f, writer.write)
            if f.fingerprint != surveyed:
                raise ListChanged()
            writer.commit()
        except (ListChanged, UndecodableList, NotAList):
            # Rewritten by someone else meanwhile (the survey found a list
            # that could be replaced): what was surveyed is not what was
            # read again, and that other list stays as it is.
            list_problem(b"! Not updating %s: it changed while it was read" % list_path, list_path)
            return
        except (OSError, OverflowError, ValueError) as err:
            message = errtext(err) if isinstance(err, OSError) else as_bytes(str(err))
            abort(b"ABORT: Error writing to %s: %s" % (list_path, message))
        finally:
            writer.discard()
    report_update(change, survey.records if records is not None else None, list_file)
    state.Gfiles += len(added)
    state.Gbytes += sum(entry[2] for entry in added)


def report_update(change, old_records, list_file):
    prefix = path_prefix(list_file.cwd)
    for name, _text, _size in change.added:
        say(b"# Added %s" % (prefix + name))
        event("added", path=prefix + name)
    for name in change.dropped:
        say(b"# Dropped %s (gone)" % (prefix + name))
        event("dropped", path=prefix + name)
    if old_records is not None:
        old, new = set(old_records), set(change.records)
        for name in change.records:
            if name not in old:
                say(b"# Added %s/" % (prefix + name))
                event("added", path=prefix + name + b"/")
        for name in old_records:
            if name not in new:
                say(b"# Dropped %s/ (gone)" % (prefix + name))
                event("dropped", path=prefix + name + b"/")
    say(b"# Updated %s: %d added, %d dropped" % (list_file.absolute, len(change.added), len(change.dropped)))
