"""The module archive reader: opening, refusing, looking up."""
import importlib.util
import marshal
import zlib

import pytest

from runtime_helpers import archive_rt, opened_archive

MODULES = {
    "vkt_alpha": "value = 'alpha'",
    "vkt_beta": "value = 'beta'",
    "vkt_pkg": (1, "value = 'pkg'"),
    "vkt_pkg.sub": "value = 'sub'",
}

BOTH_CLASSES = pytest.mark.parametrize("archive_class", [archive_rt.ZlibArchive, archive_rt.Archive])


def run(code):
    namespace = {}
    exec(code, namespace)
    return namespace["value"]


@BOTH_CLASSES
def test_opens_and_serves_modules(open_archive, archive_class):
    archive = open_archive(MODULES, archive_class)
    assert archive.start == 0
    assert archive.pymagic == importlib.util.MAGIC_NUMBER
    assert sorted(archive.contents()) == sorted(MODULES)
    for name, expected_ispkg, expected_value in [("vkt_alpha", 0, "alpha"), ("vkt_pkg", 1, "pkg"),
                                                 ("vkt_pkg.sub", 0, "sub")]:
        ispkg, code = archive.extract(name)
        assert (ispkg, run(code)) == (expected_ispkg, expected_value)


@BOTH_CLASSES
def test_absent_name_gives_none_and_reads_nothing(open_archive, archive_class):
    archive = open_archive(MODULES, archive_class)
    archive.lib.seek(5)
    assert archive.get_code(None, "vkt_gamma", "vkt_gamma") is None
    assert archive.extract("vkt_pkg.other") is None
    assert archive.lib.tell() == 5


@pytest.mark.parametrize("name", ["VKT_ALPHA", "Vkt_alpha", "vkt_Alpha", "vkt_pkg.SUB"])
def test_names_are_case_sensitive(open_archive, name):
    archive = open_archive(MODULES)
    assert archive.get_code(None, name, name) is None


def test_lookup_depends_on_fqname_alone(open_archive):
    archive = open_archive(MODULES)
    plain = archive.get_code(None, "vkt_pkg.sub", "vkt_pkg.sub")
    other = archive.get_code(object(), "unrelated", "vkt_pkg.sub")
    assert plain == other
    assert run(plain[1]) == "sub"
    assert archive.get_code(None, "vkt_alpha", "vkt_beta")[1] == archive.extract("vkt_beta")[1]


def test_wrong_bytecode_magic_is_a_version_mismatch(write_archive):
    path = write_archive(MODULES)
    with open(path, "r+b") as f:
        f.seek(4)
        f.write(b"\x01\x02\r\n")
    with pytest.raises(RuntimeError) as error:
        archive_rt.ZlibArchive(path)
    assert str(error.value) == "%s has version mismatch to dll" % path


@pytest.mark.parametrize("written, opened", [
    (archive_rt.Archive, archive_rt.ZlibArchive),
    (archive_rt.ZlibArchive, archive_rt.Archive),
])
def test_other_class_magic_is_not_valid_naming_the_class(write_archive, written, opened):
    path = write_archive(MODULES, written)
    with pytest.raises(RuntimeError) as error:
        opened(path)
    assert str(error.value) == "%s is not a valid %s archive file" % (path, opened.__name__)


@pytest.mark.parametrize("content, start", [
    (b"", 0),
    (b"PYZ", 0),
    (b"junk" + b"PY", 4),     # fewer than 4 bytes after start
    (b"PYZ\0", 10),           # start beyond the end
])
def test_file_ending_before_the_magic_is_not_valid(tmp_path, content, start):
    path = tmp_path / "short.pyz"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as error:
        archive_rt.ZlibArchive(str(path), start)
    assert str(error.value) == "%s is not a valid ZlibArchive archive file" % path


def test_header_without_toc_position_is_not_valid(tmp_path):
    # Both magics right, then the file ends inside the TOC position field.
    path = tmp_path / "header.pyz"
    path.write_bytes(b"PYZ\0" + importlib.util.MAGIC_NUMBER + b"\x0c\0")
    with pytest.raises(RuntimeError, match="is not a valid ZlibArchive archive file"):
        archive_rt.ZlibArchive(str(path))


def test_toc_that_is_no_dictionary_is_not_valid(tmp_path):
    toc = marshal.dumps(["vkt_alpha"])
    path = tmp_path / "list.pyz"
    path.write_bytes(b"PYZ\0" + importlib.util.MAGIC_NUMBER + (12).to_bytes(4, "little") + toc)
    with pytest.raises(RuntimeError, match="is not a valid ZlibArchive archive file"):
        archive_rt.ZlibArchive(str(path))


def test_missing_file_raises_the_interpreters_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        archive_rt.ZlibArchive(str(tmp_path / "absent.pyz"))


@pytest.mark.parametrize("offset", [1, 4096, 350343])
def test_archive_embedded_at_offset_reads_with_that_start(write_archive, offset):
    prefix = bytes(range(256)) * (offset // 256) + b"x" * (offset % 256)
    path = write_archive(MODULES, prefix=prefix, suffix=b"trailing package data")
    with opened_archive(path, offset) as archive:
        assert archive.start == offset
        assert run(archive.extract("vkt_beta")[1]) == "beta"
        assert archive.extract("vkt_pkg")[0] == 1


def test_lookups_in_any_order_give_the_same_results(open_archive):
    archive = open_archive(MODULES)
    names = ["vkt_alpha", "vkt_beta", "vkt_pkg", "vkt_pkg.sub"]
    first = {name: archive.extract(name) for name in names}
    for order in [list(reversed(names)), names[1:] + names[:1], ["vkt_pkg.sub"] * 3 + ["vkt_alpha"]]:
        for name in order:
            assert archive.extract(name) == first[name]


def test_entries_are_read_when_asked_and_never_cached(open_archive):
    archive = open_archive(MODULES)
    # Damage an entry after opening: opening read the header and the TOC only,
    # so the damage shows when the entry is asked for, and only then.
    position = archive.toc["vkt_alpha"][1]
    with open(archive.path, "r+b") as f:
        f.seek(position + 2)
        f.write(b"\xff\xff\xff\xff")
    with pytest.raises(zlib.error):
        archive.extract("vkt_alpha")
    first = archive.extract("vkt_beta")
    again = archive.extract("vkt_beta")
    assert first == again and first[1] is not again[1]
    assert run(again[1]) == "beta"


def test_without_path_nothing_is_opened():
    archive = archive_rt.ZlibArchive()
    assert archive.toc is None and archive.path is None and archive.start == 0
    assert not hasattr(archive, "lib")


def test_format_constants():
    assert (archive_rt.Archive.MAGIC, archive_rt.ZlibArchive.MAGIC) == (b"PYL\0", b"PYZ\0")
    for cls in (archive_rt.Archive, archive_rt.ZlibArchive):
        assert (cls.HDRLEN, cls.TOCPOS, cls.TRLLEN, cls.TOCTMPLT) == (12, 8, 0, {})
    assert archive_rt.ZlibArchive.LEVEL == 9
    assert not hasattr(archive_rt.Archive, "LEVEL")


def test_subclass_methods_replace_the_base_for_its_own_calls(open_archive):
    class Counting(archive_rt.ZlibArchive):
        asked = []

        def extract(self, name):
            self.asked.append(name)
            return archive_rt.ZlibArchive.extract(self, name)

    archive = open_archive(MODULES, Counting)
    archive.get_code(None, "vkt_alpha", "vkt_alpha")
    assert Counting.asked == ["vkt_alpha"]


@pytest.mark.parametrize("suffix", [b"", b"trailing package data" * 10000])
def test_table_of_contents_larger_than_one_read_loads_whole(open_archive, suffix):
    # Over 200,000 bytes of table: read in several growing pieces.
    sources = {"vkt_module_with_a_long_name_%05d" % i: "value = %d" % i for i in range(6000)}
    archive = open_archive(sources, suffix=suffix)
    assert len(archive.contents()) == 6000
    assert run(archive.extract("vkt_module_with_a_long_name_05999")[1]) == 5999


def test_table_of_contents_cut_short_by_the_file_end_raises_marshals_error(tmp_path):
    toc = marshal.dumps({"vkt_alpha": (0, 12, 5), "vkt_beta": (0, 17, 5)})
    path = tmp_path / "cut.pyz"
    path.write_bytes(b"PYZ\0" + importlib.util.MAGIC_NUMBER + (12).to_bytes(4, "little") + toc[:-3])
    with pytest.raises(EOFError):
        archive_rt.ZlibArchive(str(path))
