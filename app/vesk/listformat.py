"""The CRC list file: the one definition of its lines, for writer and reader.

A list takes one of two forms: vesk's own lines, or SFV ("name CRC" lines,
";" comments), the form other checksum tools read and write. What a list is
comes from its lines (list_line() tells them apart), never from its name;
new lists are written in vesk's form unless --sfv asks for SFV. A list is
read as it comes from any system: UTF-8 with or without its byte-order
mark, UTF-16 with its mark, any line ends."""
from .about import DOWNLOAD_URL, VERSION
from .state import SFV_FORM, VESK_FORM
from .text import as_bytes
from .listtime import file_stamp, format_time

# Made when first needed, not at start: re (with the enum, functools and
# collections modules it pulls in) costs about as much as the whole rest of
# a start, and many runs (help, a create) never read a list.
reFv = None             # list line patterns, compiled when the first list is read
list_patterns_compiled = None
line_ends_pattern = None

COMMENT_MARKS = {VESK_FORM: b"#", SFV_FORM: b";"}
LINE_END = b"\r\n"      # on every platform, so a list is the same bytes anywhere
WEEKDAYS = (b"Monday", b"Tuesday", b"Wednesday", b"Thursday", b"Friday",
            b"Saturday", b"Sunday")
HEADER_TEXT = b" vesk CRC data - "
HEADER_START = b"#" + HEADER_TEXT
HEADER_STARTS = (HEADER_START, b";" + HEADER_TEXT)

# A line as vesk writes it: 8 hexadecimal digits, two blanks, the date and
# time (the shape of STAMP_SHAPE, digits where it has 0), blanks, the size
# in decimal digits, two blanks, the name. Older writers ran a size of 11
# digits or more into the time, so the blanks before the size may be none.
# Read by written_line_fields(), without a pattern: the lists vesk writes
# then never load the regular-expression machinery.
STAMP_SHAPE = b"0000-00-00 00:00:00"
DECIMAL_DIGITS = b"0123456789"
DIGITS_AS_ZERO = bytes.maketrans(DECIMAL_DIGITS, b"0" * len(DECIMAL_DIGITS))

# Any CRC line in the list's general form (lines written by hand or by other
# tools): CRC field (up to 8 digits: some writers drop leading zeros), date
# and time, size, and the name, with the blanks it begins or ends with. The
# name follows exactly two blanks, as vesk writes it, or a gap with a tab in
# it, all of which is the gap. Groups: CRC field, date and time, size, name.
LIST_LINE = rb"([^#\n]\S*)\s+(\S+\s+\S+)\s+(\d+)(?: *\t\s*|\s\s)(.*)"

# The time as vesk writes it, local: YYYY-MM-DD HH:MM:SS.
STAMP = rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
STAMP_LENGTH = len(STAMP_SHAPE)

# The comment in which an SFV list gives a file's size and time, as the
# tools that write SFV put it: size, HH:MM.SS, YYYY-MM-DD, name. Groups:
# size, HH:MM, SS, date, name.
SFV_DETAILS = rb";\s*(\d+)\s+(\d\d:\d\d)\.(\d\d) (\d{4}-\d\d-\d\d) (.*)"
HEX_DIGITS = b"0123456789ABCDEFabcdef"
LONGEST_CRC = 8

# No list line comes near this (names have at most 255 bytes); a longer line
# is not read whole.
LONGEST_LIST_LINE = 1 << 16


def list_patterns():
    """(general line, stamp, SFV details): fullmatch functions."""
    global reFv, list_patterns_compiled
    if list_patterns_compiled is None:
        import re
        reFv = re.compile(LIST_LINE)
        list_patterns_compiled = (reFv.fullmatch, re.compile(STAMP).fullmatch, re.compile(SFV_DETAILS).fullmatch)
    return list_patterns_compiled


def header_line(seconds, form=VESK_FORM):
    """The first line of a list (an empty line follows it, and between the
    two the line that names the zone of its times)."""
    stamp, weekday = format_time(seconds)
    # The weekday is always English: the list must not depend on the locale.
    return COMMENT_MARKS[form] + HEADER_TEXT + b"%s (%s)" % (stamp, WEEKDAYS[weekday])


def data_line(crc, mtime, size, name):
    # The size is right-aligned in 11 characters, and always set apart from
    # the time by at least one blank, however many digits it has.
    return b"%08X  %s %10d  %s" % (crc & 0xFFFFFFFF, file_stamp(mtime), size, name)


def sfv_entry(crc, mtime, size, name):
    """A file's lines in an SFV list: the comment with its size and time,
    then "name CRC"; None when SFV cannot hold the name (one that would read
    as a comment, or whose end blanks the reader could not tell from the
    gap)."""
    line = b"%s %08X" % (name, crc & 0xFFFFFFFF)
    if list_line(line) != (SFV_CRC_LINE, (b"%08X" % (crc & 0xFFFFFFFF), name, None, None)):
        return None
    stamp = file_stamp(mtime)
    return b";%13d  %s.%s %s %s\n%s" % (size, stamp[11:16], stamp[17:19], stamp[:10], name, line)


def list_entry(crc, mtime, size, name, form):
    """A file's line (or lines) in a list of the given form; None when the
    form cannot hold the name."""
    if form == SFV_FORM:
        return sfv_entry(crc, mtime, size, name)
    return data_line(crc, mtime, size, name)


def totals_text(fcount, bcount, seconds, form=VESK_FORM):
    return b"\n%s %d files (%d bytes) processed in %.2f seconds." % (COMMENT_MARKS[form], fcount, bcount, seconds)


def footer_line(form=VESK_FORM):
    """A list's last line: where to get the tool, or which version wrote the
    list when the build names no place (never an address made up)."""
    if DOWNLOAD_URL:
        return COMMENT_MARKS[form] + b" Get vesk from " + as_bytes(DOWNLOAD_URL)
    return COMMENT_MARKS[form] + b" Made by vesk " + as_bytes(VERSION)


def names_a_path(name):
    """Whether a listed name may name a file in a subfolder: it holds a
    separator (a file's own name never holds "/"; one with a backslash is
    read as a path only when no file of the folder has that name)."""
    return name.find(b"/") >= 0 or name.find(b"\\") >= 0


def listed_path(name):
    """The parts of a listed name read as a path relative to the list's
    folder, the file's own name last ("./" and empty parts left out), or
    None when the path leaves that folder (absolute, a drive, a ".." part)
    or names no file. Tools on Windows write "sub\\x": a name without any
    "/" is split at its backslashes, one with "/" only at those (on Linux a
    backslash may belong to a file's name)."""
    separator = b"/" if name.find(b"/") >= 0 else b"\\"
    if name[:1] in (b"/", b"\\") or (name[1:2] == b":" and name[:1].isalpha()):
        return None
    parts = [part for part in name.split(separator) if part and part != b"."]
    if not parts or b".." in parts or name.endswith(separator):
        return None
    return parts


def can_be_listed(name):
    # A line break in a name would split its data line in two. (find, not
    # "in": "in" on bytes first tries its operand as a number, and makes and
    # drops an exception each time, for every name of a tree.)
    return name.find(b"\n") < 0 and name.find(b"\r") < 0


class CrcLine:
    """One CRC line of a list: its number in the file, the CRC as a number
    and as written, the name, and the size and time (YYYY-MM-DD HH:MM:SS)
    the list gives, or None. The first line that gives a name stands for the
    name: checkable turns false when the list is not clear about it (another
    line gives it another CRC, or several files match it). Made by
    crc_line()."""
    __slots__ = ("number", "crc", "digits", "name", "size", "stamp", "checkable")

    def written(self):
        """The CRC as the list writes it (digits None: as vesk writes it)."""
        return b"%08X" % self.crc if self.digits is None else self.digits


def crc_line(number, digits, name, size=None, stamp=None, crc=None, checkable=True):
    """A CrcLine (crc: the CRC as a number, if known), its fields set here:
    an __init__ would cost every line a call the interpreter makes the slow way."""
    line = CrcLine()
    line.number, line.digits, line.name = number, digits, name
    line.crc = int(digits, 16) if crc is None else crc
    line.size, line.stamp, line.checkable = size, stamp, checkable
    return line


# Lists are read in pieces of this size, so that reading a large file that
# is not a list stops early and a huge list is never held twice.
LIST_PIECE = 1 << 20

# The first piece is smaller: most lists are a few hundred bytes, and a
# buffer of a whole LIST_PIECE for each would cost a directory of small
# files more than its parsing does.
FIRST_LIST_PIECE = 1 << 16

# Byte-order marks: UTF-8's is dropped where a line begins with it (some
# Windows editors put it in front of every file they save); a list that
# begins with UTF-16's is read as UTF-16, its names as the UTF-8 the file
# system here holds.
UTF8_BOM = b"\xef\xbb\xbf"
UTF16_BOMS = (b"\xff\xfe", b"\xfe\xff")

# Enough of a list's start to know its encoding, whatever the piece size.
ENCODING_MARK = 4


def list_reads(f):
    """The bytes of an open list as it reads them: a first piece of at most
    FIRST_LIST_PIECE bytes (and at least ENCODING_MARK), then pieces of
    LIST_PIECE."""
    size = max(min(FIRST_LIST_PIECE, LIST_PIECE), ENCODING_MARK)
    while size:
        piece = f.read(size)
        if not piece:
            return
        yield piece
        # A buffered read comes back short only at the end of the file: no
        # further read is needed to find it.
        size = LIST_PIECE if len(piece) == size else 0


class UndecodableList(Exception):
    """A list that begins with UTF-16's byte-order mark but is not UTF-16
    (an odd byte, half a character): it cannot be read, and says why."""

    def __init__(self, err):
        Exception.__init__(self, err)
        self.why = b"it is not valid UTF-16 (%s)" % as_bytes(err.reason)


def list_pieces(f):
    """The content of an open list as UTF-8 bytes, in pieces. Raises
    UndecodableList for a list that is not the UTF-16 its mark says."""
    reads = list_reads(f)
    first = next(reads, b"")
    if first.startswith(UTF16_BOMS):
        import codecs
        decoder = codecs.getincrementaldecoder("utf-16")("surrogatepass")
        piece = first
        try:
            while piece:
                yield decoder.decode(piece).encode("utf-8", "surrogatepass")
                piece = next(reads, b"")
            yield decoder.decode(b"", True).encode("utf-8", "surrogatepass")
        except UnicodeDecodeError as err:
            raise UndecodableList(err) from None
        return
    if first.startswith(UTF8_BOM):
        first = first[len(UTF8_BOM):]
    piece = first
    while piece:
        yield piece
        piece = next(reads, b"")


def line_feeds(data):
    """data with every line end as one LF: CR LF (what vesk writes), LF,
    CR alone (old Macs) and CR CR LF (a CR LF list that went once more
    through a text-mode copy)."""
    global line_ends_pattern
    data = data.replace(b"\r\n", b"\n")
    if data.find(b"\r") < 0:     # see can_be_listed()
        return data
    if line_ends_pattern is None:
        import re
        line_ends_pattern = re.compile(rb"\r+\n|\r")
    return line_ends_pattern.sub(b"\n", data)


def list_lines(f):
    """(number, line) for each line of an open list, without its line end
    (see line_feeds); a list in UTF-16 comes as UTF-8, and the UTF-8
    byte-order mark it may begin with is dropped. A line too long to be a
    list line comes as None."""
    for number, lines in list_line_runs(f):
        for line in lines:
            yield number, line
            number += 1


def list_line_runs(f):
    """The lines of an open list as list_lines() gives them, a piece's lines
    at a time (number of the first, lines): no step back in here for each."""
    number = 0
    rest = b""
    overlong = False
    for piece in list_pieces(f):
        data = rest + piece
        # CRs at the end of a piece wait for what follows them: CR LF and
        # CR CR LF are single line ends.
        held = len(data) - len(data.rstrip(b"\r"))
        if held:
            data, held = data[:-held], data[-held:]
        else:
            held = b""
        lines = line_feeds(data).split(b"\n")
        rest = lines.pop() + held
        if lines and (overlong or max(map(len, lines)) > LONGEST_LIST_LINE):
            marked = []
            for line in lines:
                if overlong or len(line) > LONGEST_LIST_LINE:
                    overlong = False
                    line = None
                marked.append(line)
            lines = marked
        if lines:
            yield number + 1, lines
            number += len(lines)
        if len(rest) > LONGEST_LIST_LINE:
            overlong = True     # what is left of the line cannot make it a list line
            rest = rest[-1:]
    if rest or overlong:
        lines = line_feeds(rest).split(b"\n")
        if len(lines) > 1 and not lines[-1]:
            lines.pop()     # the line end of the last line
        if overlong:
            lines[0] = None
        yield number + 1, lines


# The kinds of list line. CRC lines come as (CRC digits, name, size or None,
# time or None); an SFV list's comment with a file's size and time as
# (name, size, time).
# A recursive creation also records the directory's subdirectories, in
# comment lines that readers before them pass over: their number (so that a
# list recording none is told from a list made without the records), then
# each name, as (number) and (name).
# A line that begins with "#" and reads as "name CRC" is a CRC line of an SFV
# list, where only ";" begins a comment, and a comment of a list in vesk's
# form: it waits, as HASHED_SFV_LINE, until the list's form is known.
# The zone the list's times are local to, its writer's, is named in a
# comment line after the header, as (zone).
(BLANK, COMMENT, SFV_COMMENT, CRC_LINE, SFV_CRC_LINE, SFV_DETAILS_LINE, SUBDIRECTORIES_LINE, SUBDIRECTORY_LINE,
 NOT_A_LIST_LINE, HASHED_SFV_LINE, TIME_ZONE_LINE) = range(11)
CRC_LINES = (CRC_LINE, SFV_CRC_LINE)
SUBDIRECTORY_RECORDS = (SUBDIRECTORIES_LINE, SUBDIRECTORY_LINE)
SUBDIRECTORIES = b" Subdirectories: "
SUBDIRECTORY = b" Subdirectory: "
TIME_ZONE = b" Time zone: "
# What follows the comment mark of the records (both kinds) and of the zone line.
RECORD_START = SUBDIRECTORY[:2]
ZONE_START = TIME_ZONE[:2]


def list_line(line):
    """(kind, fields or None) of one line of a list, without its line end:
    the one place where the kinds of line are told apart, for both forms."""
    stripped = line.lstrip()
    if not stripped:
        return BLANK, None
    mark = stripped[:1]
    if mark == b"#" or mark == b";":
        # The records and the zone line are told by their first letter
        # first: most comments are neither.
        after = line[1:3]
        if after == RECORD_START:
            record = subdirectory_record(line)
            if record is not None:
                return record
        elif after == ZONE_START and line.startswith(TIME_ZONE, 1):
            return TIME_ZONE_LINE, line[1 + len(TIME_ZONE):]
    if mark == b"#":
        fields = None if line.startswith(HEADER_START) else sfv_line_fields(line)
        return (COMMENT, None) if fields is None else (HASHED_SFV_LINE, fields)
    if mark == b";":
        details = sfv_details(stripped)
        return (SFV_COMMENT, None) if details is None else (SFV_DETAILS_LINE, details)
    fields = written_line_fields(line)
    if fields is None:
        fields = general_line_fields(line)
    if fields is not None:
        return CRC_LINE, fields
    fields = sfv_line_fields(line)
    if fields is not None:
        return SFV_CRC_LINE, fields
    return NOT_A_LIST_LINE, None


def settled(kind, fields, form):
    """(kind, fields) of a line once the list's form is known: a
    HASHED_SFV_LINE becomes a CRC line of an SFV list, a comment of any
    other; every other line stays as it is."""
    if kind != HASHED_SFV_LINE:
        return kind, fields
    return (SFV_CRC_LINE, fields) if form == SFV_FORM else (COMMENT, None)


def subdirectory_record(line):
    """(SUBDIRECTORIES_LINE, number) or (SUBDIRECTORY_LINE, name) of a
    comment line that records subdirectories; None for any other."""
    # Looked at after the comment mark, without a copy of the line: most
    # comment lines are not records.
    if line.startswith(SUBDIRECTORY, 1) and len(line) > 1 + len(SUBDIRECTORY):
        return SUBDIRECTORY_LINE, line[1 + len(SUBDIRECTORY):]
    if line.startswith(SUBDIRECTORIES, 1):
        number = line[1 + len(SUBDIRECTORIES):]
        if number.isdigit():
            return SUBDIRECTORIES_LINE, int(number)
    return None


def subdirectory_records(names, form):
    """The lines that record a directory's subdirectories: their number,
    then each name, in the order given."""
    mark = COMMENT_MARKS[form]
    return [mark + SUBDIRECTORIES + b"%d" % len(names)] + [mark + SUBDIRECTORY + name for name in names]


def time_zone_line(zone, form):
    """The line that names the zone (bytes) a list's times are local to."""
    return COMMENT_MARKS[form] + TIME_ZONE + zone


def is_crc(digits):
    # A CRC is a number: up to 8 hexadecimal digits, of either case.
    return 0 < len(digits) <= LONGEST_CRC and not digits.translate(None, HEX_DIGITS)


def written_line_fields(line):
    """(CRC digits, name, size, time) of a line exactly as vesk writes it;
    None for any other line."""
    digits = line[:LONGEST_CRC]
    if len(digits) != LONGEST_CRC or digits.translate(None, HEX_DIGITS) or line[8:10] != b"  ":
        return None
    stamp = line[10:10 + STAMP_LENGTH]
    if stamp.translate(DIGITS_AS_ZERO) != STAMP_SHAPE:
        return None
    # The size, right-aligned, then two blanks and the name (which may hold
    # blanks of its own): the size ends at the first two blanks.
    size, gap, name = line[10 + STAMP_LENGTH:].lstrip(b" ").partition(b"  ")
    if not gap or not size.isdigit():
        return None
    return digits, name, int(size), stamp


def general_line_fields(line):
    """(CRC digits, name, size, time or None) of a CRC line in the general
    form (LIST_LINE); None for any other line."""
    general, stamp_pattern, _details = list_patterns()
    match = general(line)
    if match is None:
        return None
    digits, stamp, size, name = match.groups()
    if not is_crc(digits):
        return None
    return digits, name, int(size), stamp if stamp_pattern(stamp) else None


def sfv_line_fields(line):
    # "name CRC": the CRC is the last word, after a blank or a tab.
    digits = line[-LONGEST_CRC:]
    if line[-LONGEST_CRC - 1:-LONGEST_CRC] not in (b" ", b"\t") or not is_crc(digits):
        return None
    name = line[:-LONGEST_CRC - 1].rstrip(b" \t")
    return (digits, name, None, None) if name else None


def sfv_details(line):
    match = list_patterns()[2](line)
    if match is None:
        return None
    size, hours_minutes, seconds, date, name = match.groups()
    return name, int(size), b"%s %s:%s" % (date, hours_minutes, seconds)


class ListContent:
    """What a list holds: its CRC lines in file order, the numbers of the
    lines that are neither blank, nor a comment, nor a CRC line, its form
    (that of its first CRC line, or of its first comment), the names of
    the subdirectories it records (None when it has no record of them) and
    the zone its times are local to (None when it names none)."""
    __slots__ = ("crc_lines", "bad", "form", "subdirs", "details", "zone")

    def __init__(self):
        self.crc_lines = []
        self.bad = []
        self.form = None
        self.subdirs = None
        self.details = None
        self.zone = None


def read_list(f, take=None):
    """The ListContent of an open list.

    take(number, digits, name, size, time): when given, called for each CRC
    line in file order instead of keeping the line in crc_lines (a list may
    have a million lines); the sizes and times an SFV list gives in its
    comments are then left in details (name -> (size, time)) for the taker.
    """
    content = ListContent()
    crc_lines, bad = content.crc_lines, content.bad
    details = {}
    first_comment = None
    hashed = []     # (number, fields) of the HASHED_SFV_LINEs before the form is known
    taker = take
    if take is None:
        def take(number, *fields):
            crc_lines.append(crc_line(number, *fields))
    for first, lines in list_line_runs(f):
        for number, line in enumerate(lines, first):
            if line is None:
                bad.append(number)
                continue
            if not line:
                continue    # blank: nothing to keep
            if content.form is not None:
                # Once the form is known, most lines are CRC lines as vesk writes
                # them (see list_line()): the gap after the CRC tells the others.
                fields = written_line_fields(line) if line[8:10] == b"  " else None
                if fields is not None:
                    digits, name, size, stamp = fields
                    take(number, digits, name, size, stamp)
                    continue
            elif line.startswith(UTF8_BOM):
                line = line[len(UTF8_BOM):]     # the mark of a list whose header was put in front later
            kind, fields = list_line(line)
            if kind == HASHED_SFV_LINE:
                if content.form is None:
                    hashed.append((number, fields))
                    continue
                kind, fields = settled(kind, fields, content.form)
            if kind in CRC_LINES:
                if content.form is None:
                    content.form = SFV_FORM if kind == SFV_CRC_LINE else VESK_FORM
                    take_hashed(hashed, content.form, take)     # they come before this line
                digits, name, size, stamp = fields    # named, not spread: a spread call costs more
                take(number, digits, name, size, stamp)
            elif kind == NOT_A_LIST_LINE:
                bad.append(number)
            elif kind == SFV_DETAILS_LINE:
                name, size, stamp = fields
                details[name] = (size, stamp)
            elif kind in SUBDIRECTORY_RECORDS:
                if content.subdirs is None:
                    content.subdirs = []
                if kind == SUBDIRECTORY_LINE:
                    content.subdirs.append(fields)
            elif kind == TIME_ZONE_LINE and content.zone is None:
                content.zone = fields
            if first_comment is None and kind not in CRC_LINES and kind not in (BLANK, NOT_A_LIST_LINE):
                first_comment = SFV_FORM if line.lstrip().startswith(b";") else VESK_FORM
    if content.form is None:
        # No other CRC line: "#" lines that read as SFV's make an SFV list,
        # unless a comment of vesk's form came first.
        content.form = first_comment if first_comment is not None else SFV_FORM if hashed else VESK_FORM
        take_hashed(hashed, content.form, take)
    if details and taker is not None:
        content.details = details
    elif details:
        for entry in crc_lines:
            if entry.size is None and entry.name in details:
                entry.size, entry.stamp = details[entry.name]
    return content


def take_hashed(hashed, form, take):
    """Hand the waiting HASHED_SFV_LINEs to take as the CRC lines they are in
    an SFV list (in another form they are comments)."""
    if form == SFV_FORM:
        for number, fields in hashed:
            take(number, *fields)
    hashed.clear()


def reads_as_list(f):
    """Whether an open file is empty or a CRC list: one that begins with the
    header vesk writes, or whose every line is blank, a comment or a CRC line
    with at least one CRC line among them (a text of comments alone is
    someone's notes). Reading stops at the first line that rules it out; a
    file that cannot be read as the text it claims to be is no list."""
    head = f.peek(len(UTF8_BOM) + len(HEADER_START))
    if head.startswith(UTF8_BOM):
        head = head[len(UTF8_BOM):]
    if not head or head.startswith(HEADER_STARTS):
        return True     # the common case: no line needs parsing
    try:
        return lines_read_as_list(list_lines(f))
    except UndecodableList:
        return False


def lines_read_as_list(lines):
    """Whether the (number, line)s of a file that does not begin with the
    header make a list (see reads_as_list)."""
    crc_lines = 0
    for number, line in lines:
        if line is None:
            return False
        if number == 1 and line.startswith(HEADER_STARTS):
            return True     # a list in UTF-16
        if crc_lines == 0 and line.startswith(UTF8_BOM):
            line = line[len(UTF8_BOM):]
        kind = list_line(line)[0]
        if kind in CRC_LINES or kind == HASHED_SFV_LINE:
            crc_lines += 1
        elif kind == NOT_A_LIST_LINE:
            return False
    return crc_lines > 0



# The totals line as creation writes it. Groups: comment mark, files, bytes,
# the rest (the seconds the creation took, kept).
TOTALS_LINE = rb"([#;]) (\d+) files \((\d+) bytes\)( processed in \d+\.\d\d seconds\.)"


def totals_fields(line):
    """(mark, files, bytes, rest) of a totals line as creation writes it, or None."""
    import re
    match = re.fullmatch(TOTALS_LINE, line)
    return None if match is None else match.groups()
