"""Verification: the current directory checked against its list, with the
cause of each bad CRC, renames, and the subdirectories a list records."""
import os
import stat
from . import state, console
from .text import as_bytes, errtext
from .files import DIRECTORY, DIRECTORY_LINK, REGULAR, classify, path_prefix, whole_seconds, why_skipped
from .crc import crcfile
from .console import errprint, event, list_problem, problem, say, unreadable, warn
from .listformat import CrcLine, UndecodableList
from .listtime import readable_zone, same_time, stamp_in_zone
from .names import AMBIGUOUS, CODEPAGE, FOLDED, NOT_FOUND, NameMatcher, STRIPPED, among, match_a_reading
from .listio import open_list
from .listing import EXCLUDED, LEFT_ALONE, PASS_OVER, READ, SUBDIRECTORY_ONLY, UNCHECKED, UNLISTED, hidden_names, \
    hidden_taken, listing
from .listindex import MISSING, REPEATED, STANDING, UNCLEAR, index_list
from .walk import Counts, list_unreadable, note_skipped, queue_dir, settle


def plan_checks(index, list_file, counts):
    """Match the names no entry has exactly to entries by their keys (letter
    case, normalisation) or, failing that, by the other readings of the
    name, reporting the names the list makes ambiguous; (position -> the
    CrcLine it is checked against, positions never to be checked). The
    lines that found no entry are marked MISSING."""
    folded, ambiguous = {}, set()
    if not index.absent_names:
        # Every line names an entry exactly (the common case).
        counts.unchecked += len(index.unclear)
        return folded, ambiguous
    list_path = list_file.absolute
    line_states = index.absent_state
    match = NameMatcher(index.positions, index.numbers.__getitem__, state.caseSensitive).match
    codepage_used = False

    def taken(found):
        # The list gives that entry a line of its own, or another line has it.
        position = index.positions[found]
        return index.numbers[position] or position in folded
    for position, name in enumerate(index.absent_names):
        if line_states[position] == REPEATED:
            continue
        how, found = match(name)
        if how == NOT_FOUND:
            how, found, read_how = match_a_reading(match, name, taken)
            if read_how == CODEPAGE:
                codepage_used = True
            elif read_how == STRIPPED and how == FOLDED:
                warn(b'* "%s" in %s is %s: FAT, exFAT and Windows drop the dots and blanks a name ends in'
                     % (name, list_file.shown_name, found))
        if how == AMBIGUOUS:
            number = memoryview(index.absent_lines).cast("I")[2 * position]
            list_problem(b"! Line %d of %s is ambiguous: %s could be %s"
                         % (number, list_path, name, b" or ".join(found)), list_path)
            line_states[position] = UNCLEAR
            ambiguous.update(index.positions[entry_name] for entry_name in found)
        elif how == FOLDED:
            folded[index.positions[found]] = index.absent_line(position)
        elif line_states[position] == STANDING:
            line_states[position] = MISSING
        if line_states[position] == UNCLEAR:
            counts.unchecked += 1
    counts.unchecked += len(index.unclear)
    if codepage_used:
        warn(b"* Names in %s that are not UTF-8 were read as %s to match files"
             % (list_file.shown_name, as_bytes(state.list_codepage)))
    return folded, ambiguous


def plan_verification(index, folded, ambiguous, left_alone, list_file, rules=None):
    """The plan of a verification: the list file is passed over (its own
    line, if any, counts as found); a file the list does not name is new,
    unless the exclusion rules leave it out (a subdirectory the list records
    is still entered); one the list is not clear about is never checked on
    a guess; a hidden name the list does not name is left alone unless
    --all asks for it. A line the list gives is checked whatever the rules
    say."""
    is_a_list_name = list_file.is_a_list_name
    excludes = rules.excludes if rules else None
    recorded = among(index.subdirs) if excludes is not None and state.recurse else None

    def plan(entry, position):
        if position in left_alone:
            entry.plan = left_alone[position]
            return
        line = index.line_at(position, entry.name) or folded.get(position)
        entry.line = line
        if is_a_list_name(entry.name):
            entry.plan = PASS_OVER      # never checked, so never deleted by -d
        elif position in ambiguous:
            entry.plan = UNCHECKED
            entry.line = None
        elif line is None:
            if excludes is not None and excludes(entry.name):
                entry.plan = SUBDIRECTORY_ONLY if recorded is not None and recorded(entry.name) else EXCLUDED
            else:
                entry.plan = UNLISTED
        elif not line.checkable:
            entry.plan = UNCHECKED
        else:
            entry.plan = READ
    return plan


def compfiles(folder):
    """Verify the current directory against its list; the number of bad CRCs."""
    list_file = folder.list_file
    list_path = list_file.absolute
    try:
        f = open_list(list_file.path)
    except OSError as err:
        list_unreadable(list_file, err)
        return 0
    try:    # (not "with": its two calls cost each folder more than this)
        if folder.listing is None:
            try:
                folder.listing = listing(hidden_pending=True)
            except OSError as err:
                problem(b"! Can't read directory %s: %s" % (list_file.cwd, errtext(err)))
                return 0
        try:
            index = index_list(f, folder.listing, list_path)
        except (OSError, UndecodableList) as err:
            list_unreadable(list_file, err)
            return 0
    finally:
        f.close()
    problems_before = state.Gproblems
    counts = Counts()
    # A hidden subdirectory the list records is entered without --all, as
    # a hidden file it names is checked.
    left_alone = folder.listing.left_alone(index.hidden, index.subdirs if state.recurse and index.subdirs else ())
    counts.present = len(folder.listing.names)
    if left_alone:
        counts.present -= list(left_alone.values()).count(LEFT_ALONE)
    for number in index.bad:
        list_problem(b"! Line %d of %s is not a CRC line" % (number, list_path), list_path)
    counts.bad_lines = len(index.bad)
    for _number, line in index.conflicts:
        list_problem(line, list_path)
    counts.listed = index.listed()
    folded, ambiguous = plan_checks(index, list_file, counts)
    plan = plan_verification(index, folded, ambiguous, left_alone, list_file, settle(folder.listing, list_file.cwd))
    if folder.plan is None:
        folder.start(plan)
    else:
        folder.replan(plan)
    # A listed name that no entry has may be a new file's old name: the new
    # files are then looked at after the pass, for renames.
    any_missing = index.absent_state.find(MISSING) >= 0
    new_files = [] if any_missing else None
    unclaimed = verify_entries(folder, index, counts, new_files)
    if new_files:
        missing = find_renames(index.missing_lines(unclaimed), new_files, list_file, counts)
    elif not any_missing and not unclaimed:
        missing = ()    # every line found its file: the common case
    else:
        # One line at a time: a list may name a million files that are gone.
        missing = (line if isinstance(line, CrcLine) else index.absent_line(line)
                   for _number, _name, line in index.missing(unclaimed))
    hold_missing_file = None
    for line in missing:
        if hold_missing_file is None:
            from .moves import hold_missing_file     # only once a file is missing
        hold_missing_file(os.path.join(list_file.cwd, line.name), line, list_file.path, list_file.cwd, list_file.absolute)
        counts.missing += 1
    for number, name in index.outside:
        problem(b"! Line %d of %s names a file outside its folder, not read: %s" % (number, list_path, name),
                logged=True)
    counts.unchecked += len(index.outside)
    counts.listed += len(index.outside)
    if index.path_lines:
        from .pathlines import check_path_lines     # only for lists that name paths
        counts.listed += check_path_lines(index.path_lines, list_file, counts, readable_zone(index.zone), judge)
    if state.recurse and index.subdirs is not None:
        check_subdirectories(index.subdirs, folder.subdirs, list_file, counts)
    if not index.crc_lines and counts.new:
        list_problem(b"! No CRC line in %s, but the directory holds files" % list_path, list_path)
    counts.problems = state.Gproblems - problems_before
    summarise(counts, list_file)
    if state.portable:
        from .travel import note_travel_troubles    # only for --portable
        note_travel_troubles([name for position, name in enumerate(folder.listing.names)
                              if left_alone.get(position) != LEFT_ALONE and name not in counts.excluded],
                             list_file.cwd)
    state.Gfiles += counts.listed
    state.Gunverified += counts.unreadable     # (the missing, once they are told)
    return counts.errors


def verify_entries(folder, index, counts, new_files=None):
    """Check each entry of the listing against its list line (of the
    ListIndex index), in the order of the listing; the CrcLines that found
    no file (they named a directory). Given a list of new_files, a new file
    is not noted but put there with its status (info), for find_renames()."""
    prefix = path_prefix(folder.list_file.cwd)
    unclaimed = []
    list_crcs = None    # every CRC the list gives, once -d needs them
    # A subdirectory the list records had a list of its own (the test is
    # made at the first subdirectory: most folders hold none).
    recorded = None
    zone = readable_zone(index.zone)
    for entries, ahead in folder.chunks():
        take = ahead.take
        for entry in entries:
            found = take(entry)
            plan = entry.plan
            if plan == READ and found is not None and found[0] == entry.line.crc:
                # The common case: a listed file read ahead that holds its CRC
                # (a bad one is looked at below: another file may hold the
                # name by now).
                judge(prefix + entry.name, found, entry.line, zone, counts)
                continue
            if plan == PASS_OVER or plan == LEFT_ALONE:
                continue
            if plan == EXCLUDED:
                counts.present -= 1
                counts.excluded.add(entry.name)
                continue
            name = entry.name
            target = entry.line
            path = prefix + name
            # A file read ahead needs no examination of its own.
            if found is not None:
                kind = REGULAR
            else:
                try:
                    kind, info = classify(name)
                except OSError as err:
                    kind, info = None, err
            if kind == DIRECTORY or kind == DIRECTORY_LINK:
                if kind == DIRECTORY:
                    if recorded is None:
                        recorded = among(index.subdirs)
                    # One --one-file-system passes over is neither missing nor
                    # new: noted only when the list records it.
                    if not state.recurse or queue_dir(path, info, expects_list=recorded(name)) or recorded(name):
                        folder.note_subdirectory(name)
                elif state.recurse:
                    note_skipped(path, kind, info)
                if plan == READ:
                    unclaimed.append(target)
                continue
            if plan == SUBDIRECTORY_ONLY:
                continue    # a hidden file or link of a recorded subdirectory's name: not part of the run
            if plan == UNLISTED:
                if kind == REGULAR and new_files is not None:
                    entry.info = info
                    new_files.append(entry)
                elif kind == REGULAR:
                    note_new_file(name, folder.list_file, counts, info.st_size)
                elif kind is None:
                    unreadable(path, errtext(info), logged=False)
                else:
                    note_skipped(path, kind, info)
                continue
            if plan == UNCHECKED:
                continue    # reported with the list: never checked against a guess
            if kind != REGULAR:
                reason = errtext(info) if kind is None else why_skipped(kind, info)
                unreadable(path, reason)
                counts.unreadable += 1
                continue
            if found is not None and found[0] != target.crc and not still_the_file_read(entry):
                # Read ahead, and another file holds the name by now: that file
                # is the one to judge.
                try:
                    kind, info = classify(name)
                except OSError as err:
                    kind, info = None, err
                found = None
                if kind != REGULAR:
                    reason = errtext(info) if kind is None else why_skipped(kind, info)
                    unreadable(path, reason)
                    counts.unreadable += 1
                    continue
            if found is None:
                try:
                    found = crcfile(name, state.buffersize), info.st_size, whole_seconds(info)
                except OSError as err:
                    unreadable(path, errtext(err))
                    counts.unreadable += 1
                    continue
            if judge(path, found, target, zone, counts) and state.deathmode:
                from .deletion import delete_bad_file     # only for -d and a bad file
                if list_crcs is None:
                    list_crcs = index.all_crcs()
                delete_bad_file(name, path, target, found[0], list_crcs)
    return unclaimed


def note_new_file(name, list_file, counts, size):
    from .moves import hold_new_file     # only for a new file
    hold_new_file(path_prefix(list_file.cwd) + name, size, list_file.shown_name, list_file.absolute)
    counts.new += 1


def find_renames(missing, new_files, list_file, counts):
    """Pair each listed file that is missing with the one new file of its
    size and CRC (its CRC alone where the list gives no size): the file
    renamed, noted as such instead of as one missing and one new file. A
    guess is never made: when several new files have that content, or
    several missing lines could be the one file, each line stays missing
    and each file new. The new files left are noted as new, in the
    listing's order; the missing CrcLines left are returned.

    new_files: the Entries of the new files, with their status. Each is
    read at most once, and only when a missing line gives its size (or
    gives none): the pairing stays linear in the number of files.
    """
    by_size = {}
    for entry in new_files:
        by_size.setdefault(entry.info.st_size, []).append(entry)
    by_content = {}     # (size, crc) -> the new files that hold it
    by_crc = None       # crc -> the new files that hold it, once a line without a size needs it

    def read_size(size):
        for entry in by_size.pop(size, ()):
            try:
                crc = crcfile(entry.name, state.buffersize)
            except OSError:
                continue    # unreadable: it stays a new file
            by_content.setdefault((size, crc), []).append(entry)
    lines_with = {}     # (size, crc) or crc alone -> how many missing lines give it
    for line in missing:
        key = line.crc if line.size is None else (line.size, line.crc)
        lines_with[key] = lines_with.get(key, 0) + 1
        if line.size is not None:
            read_size(line.size)
        elif by_size:
            for size in list(by_size):
                read_size(size)
    renamed, left = [], []
    for line in missing:
        if line.size is not None:
            candidates = by_content.get((line.size, line.crc), ())
        else:
            if by_crc is None:
                by_crc = {}
                for (_size, crc), entries in by_content.items():
                    by_crc.setdefault(crc, []).extend(entries)
            candidates = by_crc.get(line.crc, ())
        if len(candidates) == 1:
            entry = candidates[0]
            size = entry.info.st_size
            # Every missing line this one file could stand for.
            if lines_with.get((size, line.crc), 0) + lines_with.get(line.crc, 0) == 1:
                renamed.append((line, entry))
                continue
        left.append(line)
    paired = {id(entry) for _line, entry in renamed}
    for entry in new_files:
        if id(entry) not in paired:
            note_new_file(entry.name, list_file, counts, entry.info.st_size)
    for line, entry in renamed:
        state.Gbytes += entry.info.st_size
        prefix = path_prefix(list_file.cwd)
        warn(b"* renamed: %s -> %s" % (line.name, entry.name), "renamed", path=prefix + line.name,
             to=prefix + entry.name, list=list_file.absolute)
    counts.renamed = len(renamed)
    return left


def check_subdirectories(recorded, present, list_file, counts):
    """Compare the subdirectories a list records with those the directory
    holds, names matched as those of files are: a new one is noted, one gone
    is a problem, as a missing file is."""
    if not recorded and not present:
        return      # the common leaf of a tree: nothing to compare, every count stays 0
    # Hidden subdirectories are part of the run with --all, or when the list
    # records them: only those can be found new.
    wanted = hidden_names(recorded)
    present = [name for name in present if not name.startswith(b".") or hidden_taken(name, wanted)]
    named = set(recorded)
    matcher = NameMatcher({name: position for position, name in enumerate(present)},
                          lambda position: present[position] in named, state.caseSensitive)
    found = set()
    gone = []
    for name in recorded:
        how, matched = matcher.match(name)
        if how == NOT_FOUND:
            gone.append(name)
        else:
            found.update(matched if how == AMBIGUOUS else (matched,))
    new = [name for name in present if name not in found]
    counts.subdirs_listed, counts.subdirs_present = len(recorded), len(present)
    counts.new_subdirs, counts.missing_subdirs = len(new), len(gone)
    prefix = path_prefix(list_file.cwd)
    for name in new:
        warn(b"* %s/ is in directory, but not in %s." % (name, list_file.path), "new", path=prefix + name + b"/",
             list=list_file.absolute)
    for name in gone:
        problem(b"! Missing %s/, listed in %s" % (prefix + name, list_file.path), logged=True, kind="missing",
                path=prefix + name + b"/", list=list_file.absolute)


def judge(path, found, entry, zone, counts):
    """Count a file read for its list line (entry), found: (crc, size,
    mtime), and tell the verdict: "ok" to --json, or a bad CRC and its
    cause as a problem; whether the CRC is bad."""
    crc, size, mtime = found
    state.Gbytes += size
    if console.progress is not None:
        console.progress.add(size)
    if crc == entry.crc:
        if state.json_events:
            event("ok", path=path, crc=b"%08X" % crc, size=size)
        return False
    counts.errors += 1
    cause, detail = mismatch_cause(entry, size, mtime, zone)
    line = b"! Bad CRC: %08X should be %s for %s" % (crc, entry.written(), path)
    problem(line, logged=True, kind="bad_crc", path=path, crc=b"%08X" % crc, expected=entry.written(),
            cause=cause, detail=detail)
    if detail is not None:
        errprint(state.logfile, b"* %s" % detail)
    return True


def mismatch_cause(entry, size, mtime, zone):
    """(cause, detail) of a bad CRC, as far as the size and time the list
    gives tell it: a file cut short or grown ("truncated", "grown"),
    changed after the list was made ("changed"), or, the same size and
    time, different content ("damaged": nothing meant to make it). detail
    is the text of the line that follows the bad CRC on the screen and in
    the log; both None when the list gives neither. zone: the one the
    list's times are local to (None: the local one)."""
    if entry.size is not None and size != entry.size:
        how = b"truncated" if size < entry.size else b"grown"
        return how.decode(), b"%s: %d bytes, %d when listed" % (how, size, entry.size)
    if entry.stamp is None:
        return None, None
    modified = stamp_in_zone(mtime, zone)
    if not same_time(entry.stamp, modified):
        return "changed", b"changed after the list was made: modified %s, %s when listed" % (modified, entry.stamp)
    if entry.size is not None:
        return "damaged", b"same size and time, different content"
    return None, None


def still_the_file_read(entry):
    """Whether the name of an entry read ahead still leads to the very file
    whose content was read (asked only when that content is found bad)."""
    if entry.identity is None:
        return True     # read at its turn
    try:
        st = os.lstat(entry.name)
    except OSError:
        return False
    return stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) == entry.identity


def summarise(counts, list_file):
    # A quiet run leaves the counting to the run's totals.
    listed = counts.listed
    if not (counts.new or counts.problems or counts.new_subdirs or counts.renamed or counts.missing):
        say(b"Out of %d files all appear correct." % listed)
    if counts.new:
        say(b"* %d files are listed in %s, but %d in the directory." % (listed, list_file.shown_name, counts.present))
    if counts.renamed:
        say(b"* Out of %d files %d were renamed." % (listed, counts.renamed))
    if counts.new_subdirs or counts.missing_subdirs:
        say(b"* %d subdirectories are listed in %s, but %d in the directory."
            % (counts.subdirs_listed, list_file.shown_name, counts.subdirs_present))
    if counts.missing_subdirs:
        say(b"! Out of %d subdirectories %d are missing." % (counts.subdirs_listed, counts.missing_subdirs))
    if counts.bad_lines:
        say(b"! %d lines of %s are not CRC lines." % (counts.bad_lines, list_file.shown_name))
    if counts.missing:
        say(b"! Out of %d files %d are missing." % (listed, counts.missing))
    if counts.unreadable:
        say(b"! Out of %d files %d could not be read." % (listed, counts.unreadable))
    if counts.unchecked:
        say(b"! Out of %d files %d could not be checked." % (listed, counts.unchecked))
    if counts.errors:
        say(b"! Out of %d files %d have incorrect CRC values." % (listed, counts.errors))
