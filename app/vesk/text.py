"""How names and errors are shown.

Every message is one line of bytes, so that a name which is not valid text
is written as it is and can never make the output fail. Every line goes out
through shown(): a name cannot drive the terminal."""
import os

# C0 control bytes and DEL; C1 controls are these two-byte sequences in UTF-8.
CONTROL_BYTES = bytes(range(32)) + b"\x7f"
C1_LEAD = 0xC2
# The backslash is escaped too: a name holding ESC and one holding the four
# characters \x1b must not look alike.
NAMED_ESCAPES = {ord("\r"): b"\\r", ord("\n"): b"\\n", ord("\t"): b"\\t", ord("\\"): b"\\\\"}
ESCAPED_BYTES = CONTROL_BYTES + b"\\"


def shown(line):
    """A line made safe for the screen and the log: control bytes (C0, DEL,
    C1 in UTF-8) and the backslash become backslash escapes. The bytes are
    kept in the list."""
    if len(line.translate(None, ESCAPED_BYTES)) == len(line) and C1_LEAD not in line:
        return line
    parts = []
    after_lead = False
    for byte in line:
        if byte < 32 or byte == 0x7F or byte == 0x5C:
            parts.append(NAMED_ESCAPES.get(byte) or b"\\x%02x" % byte)
        elif after_lead and 0x80 <= byte <= 0x9F:
            parts[-1] = b"\\x%02x\\x%02x" % (C1_LEAD, byte)
        else:
            parts.append(bytes((byte,)))
        after_lead = byte == C1_LEAD
    return b"".join(parts)


def as_bytes(s):
    """The bytes of a text from the system (argument, message), as it came in."""
    return os.fsencode(s)


def quoted(name):
    """A file name written as a quoted literal, as error texts show it."""
    name = as_bytes(name)
    quote = b'"' if b"'" in name and b'"' not in name else b"'"
    parts = []
    for byte in name:
        char = bytes((byte,))
        if char == b"\\" or char == quote:
            parts.append(b"\\" + char)
        elif byte < 32 or byte >= 127:
            parts.append(b"\\%03o" % byte)
        else:
            parts.append(char)
    return quote + b"".join(parts) + quote


def errtext(err):
    """The text of an I/O error: "[Errno N] description: 'name'"."""
    if err.errno is None or err.strerror is None:
        return as_bytes(str(err))
    result = b"[Errno %d] %s" % (err.errno, as_bytes(err.strerror))
    if err.filename is not None:
        result += b": " + quoted(err.filename)
        if err.filename2 is not None:
            result += b" -> " + quoted(err.filename2)
    return result
