"""Reader of module archives: compiled modules behind a 12-byte header.

Layout (every position counts from the archive start, so an archive can sit
at any offset of a larger file, such as the executable that carries it):

    0   MAGIC of the class ("PYZ\\0" for ZlibArchive, "PYL\\0" for Archive)
    4   the bytecode magic of the interpreter that compiled the entries
    8   TOCPOS: position of the table of contents, 4-byte signed, native order
    12  the entries, back to back
    ..  the table of contents: a marshalled dict, name -> (ispkg, position)
        for Archive, name -> (ispkg, position, length) for ZlibArchive

This module runs inside the packaged interpreter before any import hook
exists and before the standard library is reachable: at load it may import
built-in modules only.
"""
import marshal
import sys


class Archive:
    """An archive of plain marshalled code objects."""

    MAGIC = b"PYL\0"
    HDRLEN = 12
    TOCPOS = 8
    TRLLEN = 0
    TOCTMPLT = {}

    def __init__(self, path=None, start=0):
        self.toc = None
        self.path = path
        self.start = start
        # The import system's own frozen half is always loaded, even where
        # importlib itself cannot be imported yet; it holds the magic.
        import _frozen_importlib_external
        self.pymagic = _frozen_importlib_external.MAGIC_NUMBER
        if path is not None:
            self.lib = open(path, "rb")
            try:
                self.checkmagic()
                self.loadtoc()
            except BaseException:
                # A refused archive is never used: do not keep its file open.
                self.lib.close()
                raise

    def _not_valid(self):
        return RuntimeError("%s is not a valid %s archive file"
                            % (self.path, self.__class__.__name__))

    def checkmagic(self):
        self.lib.seek(self.start)
        if self.lib.read(len(self.MAGIC)) != self.MAGIC:
            raise self._not_valid()
        if self.lib.read(len(self.pymagic)) != self.pymagic:
            raise RuntimeError("%s has version mismatch to dll" % self.path)

    def loadtoc(self):
        self.lib.seek(self.start + self.TOCPOS)
        field = self.lib.read(4)
        if len(field) != 4:
            raise self._not_valid()
        tocpos = int.from_bytes(field, sys.byteorder, signed=True)
        self.lib.seek(self.start + tocpos)
        toc = self._read_marshalled()
        if not isinstance(toc, dict):
            raise self._not_valid()
        self.toc = toc

    def _read_marshalled(self):
        """The object marshalled at the file's position.

        Read in large pieces and unmarshalled from memory: marshal reading
        from the file itself asks it for every item separately, hundreds of
        calls for a table of contents. Only an object cut short by the end of
        what was read is given more; the file's end gives marshal's own
        error.
        """
        data = b""
        piece = 1 << 16
        while True:
            more = self.lib.read(piece)
            data += more
            try:
                return marshal.loads(data)
            except EOFError:
                if not more:
                    raise
            piece *= 2

    def get_code(self, parent, modname, fqname):
        # The fully qualified name alone identifies an entry.
        return self.extract(fqname)

    def extract(self, name):
        ispkg, pos = self.toc.get(name, (0, None))
        if pos is None:
            return None
        self.lib.seek(self.start + pos)
        return ispkg, marshal.load(self.lib)

    def contents(self):
        return list(self.toc.keys())


class ZlibArchive(Archive):
    """An archive whose entries are zlib streams of marshalled code objects."""

    MAGIC = b"PYZ\0"
    LEVEL = 9

    def __init__(self, path=None, offset=0):
        Archive.__init__(self, path, offset)
        global zlib
        import zlib

    def extract(self, name):
        ispkg, pos, length = self.toc.get(name, (0, None, 0))
        if pos is None:
            return None
        self.lib.seek(self.start + pos)
        data = self.lib.read(length)
        return ispkg, marshal.loads(zlib.decompress(data))
