"""The import hook over archives written by the writer.

Tests that install a hook in this process use the isolated_imports fixture,
which puts builtins.__import__, builtins.reload and sys.modules back however
the test ends; their module names start with vkt_ so nothing else is hit.
"""
import builtins
import importlib.util
import marshal
import os
import pathlib
import sys

import pytest

import imputil

pytestmark = pytest.mark.usefixtures("isolated_imports")


class Recorder:
    """A lookup function that records its calls and asks an archive."""

    def __init__(self, archive, log=None, label=None):
        self.archive = archive
        self.calls = []
        self.log = log
        self.label = label

    def __call__(self, parent, modname, fqname):
        self.calls.append((parent, modname, fqname))
        if self.log is not None:
            self.log.append((self.label, fqname))
        return self.archive.get_code(parent, modname, fqname)

    def asked(self):
        return [fqname for _, _, fqname in self.calls]


@pytest.fixture
def hook(open_archive):
    """Install a FuncImporter over an archive of the given sources."""

    def install(sources, log=None, label=None):
        lookup = Recorder(open_archive(sources), log, label)
        importer = imputil.FuncImporter(lookup)
        importer.install()
        return importer, lookup

    return install


@pytest.fixture
def previous_import():
    """Put a recording import function in front of the interpreter's own,
    so the hook installed next falls back on it."""
    calls = []
    real_import = builtins.__import__

    def recording(*args):
        calls.append(args)
        return real_import(*args)

    builtins.__import__ = recording
    return calls


def import_in(namespace_name, statement, package=None):
    """Run an import statement as module code of `namespace_name` would."""
    namespace = {"__name__": namespace_name}
    exec(statement, namespace)
    return namespace


def test_version():
    assert imputil.__version__ == "0.3"


def test_install_replaces_import_and_reload_and_keeps_the_previous_ones():
    before = builtins.__import__
    importer = imputil.FuncImporter(lambda parent, modname, fqname: None)
    importer.install()
    assert builtins.__import__ == importer._import_hook
    assert builtins.reload == importer._reload_hook
    assert importer._Importer__chain_import is before
    assert importer._Importer__chain_reload is imputil._standard_reload


def test_sys_is_served_from_sys_modules_without_lookup(hook):
    _, lookup = hook({"sys": "raise AssertionError('must not run')"})
    import sys as imported
    assert imported is sys
    assert lookup.calls == []


def test_name_the_archive_lacks_goes_to_previous_import_with_the_same_arguments(hook, previous_import):
    _, lookup = hook({})
    previous_import.clear()  # what opening the archive imported
    del sys.modules["time"]
    namespace = {"__name__": "vkt_caller"}
    result = builtins.__import__("time", namespace, namespace, None, 0)
    assert result is sys.modules["time"]
    assert lookup.calls == [(None, "time", "time")]
    assert previous_import == [("time", namespace, namespace, None, 0)]


def test_archived_module_gets_importer_ispkg_and_no_file(hook):
    importer, lookup = hook({"vkt_mod": "value = __name__"})
    import vkt_mod
    assert vkt_mod.__importer__ is importer
    assert vkt_mod.__ispkg__ == 0
    assert not hasattr(vkt_mod, "__file__") and not hasattr(vkt_mod, "__path__")
    assert vkt_mod.__package__ == ""
    assert vkt_mod.value == "vkt_mod"
    assert sys.modules["vkt_mod"] is vkt_mod
    import vkt_mod as again
    assert again is vkt_mod
    assert lookup.asked() == ["vkt_mod"]


def test_name_only_call_imports_from_the_top_level(hook):
    importer, _ = hook({"vkt_mod": "value = 1"})
    module = builtins.__import__("vkt_mod")
    assert module.__importer__ is importer and module.value == 1


PACKAGE = {
    "vkt_pkg": (1, "value = 'pkg'"),
    "vkt_pkg.sub": "value = 'sub'",
    "vkt_pkg.inner": (1, "value = 'inner'"),
    "vkt_pkg.inner.deep": "value = 'deep'",
    "vkt_mod": "value = 'mod'",
}


def test_dotted_import_returns_the_top_and_binds_each_component(hook):
    importer, _ = hook(PACKAGE)
    namespace = import_in("vkt_caller", "import vkt_pkg.inner.deep")
    top = namespace["vkt_pkg"]
    assert top is sys.modules["vkt_pkg"] and top.__ispkg__ == 1 and top.__package__ == "vkt_pkg"
    assert top.inner.deep is sys.modules["vkt_pkg.inner.deep"]
    assert top.inner.deep.value == "deep" and top.inner.deep.__package__ == "vkt_pkg.inner"


def test_from_import_returns_the_last_module(hook):
    hook(PACKAGE)
    namespace = import_in("vkt_caller", "from vkt_pkg.inner import deep, value")
    assert namespace["deep"] is sys.modules["vkt_pkg.inner.deep"]
    assert namespace["value"] == "inner"


@pytest.mark.parametrize("statement, missing", [
    ("import vkt_pkg.missing", "vkt_pkg.missing"),
    ("import vkt_pkg.inner.missing", "vkt_pkg.inner.missing"),
    ("from vkt_pkg.missing import value", "vkt_pkg.missing"),
    ("import vkt_mod.missing", "vkt_mod.missing"),
    ("import sys.missing", "sys.missing"),
])
def test_missing_later_component_raises_no_module_named(hook, previous_import, statement, missing):
    hook(PACKAGE)
    previous_import.clear()
    with pytest.raises(ImportError) as error:
        import_in("vkt_caller", statement)
    assert str(error.value) == "No module named " + missing
    assert previous_import == []


def test_first_component_found_nowhere_goes_whole_to_previous_import(hook, previous_import):
    _, lookup = hook(PACKAGE)
    previous_import.clear()
    with pytest.raises(ModuleNotFoundError, match="No module named 'vkt_nowhere'"):
        import_in("vkt_caller", "import vkt_nowhere.sub")
    assert lookup.asked() == ["vkt_nowhere"]
    assert [call[0] for call in previous_import] == ["vkt_nowhere.sub"]


def test_from_import_of_a_plain_module_leaves_names_to_the_interpreter(hook):
    _, lookup = hook({"vkt_mod": "value = 'mod'"})
    namespace = import_in("vkt_caller", "from vkt_mod import value")
    assert namespace["value"] == "mod"
    assert lookup.asked() == ["vkt_mod"]


STAR = {
    "vkt_star": (1, "__all__ = ['alpha', 'beta', 'value']\nvalue = 'star'"),
    "vkt_star.alpha": "value = 'alpha'",
    "vkt_star.beta": "value = 'beta'",
    "vkt_star.gamma": "value = 'gamma'",
    "vkt_broken": (1, "__all__ = ['alpha', 'missing']"),
    "vkt_broken.alpha": "value = 'alpha'",
}


def test_from_import_star_loads_every_submodule_named_in_all(hook):
    hook(STAR)
    namespace = import_in("vkt_caller", "from vkt_star import *")
    assert namespace["alpha"] is sys.modules["vkt_star.alpha"]
    assert namespace["beta"].value == "beta"
    assert namespace["value"] == "star"
    assert "gamma" not in namespace and "vkt_star.gamma" not in sys.modules


def test_from_import_star_with_unloadable_name_raises_cannot_import(hook):
    hook(STAR)
    with pytest.raises(ImportError) as error:
        import_in("vkt_caller", "from vkt_broken import *")
    assert str(error.value) == "cannot import name vkt_broken.missing"


def test_from_import_of_submodules_loads_them(hook):
    hook(STAR)
    namespace = import_in("vkt_caller", "from vkt_star import gamma, value")
    assert namespace["gamma"] is sys.modules["vkt_star.gamma"]
    with pytest.raises(ImportError) as error:
        import_in("vkt_caller", "from vkt_star import nothing")
    assert str(error.value) == "cannot import name vkt_star.nothing"


FAILING = {
    "vkt_bad": "built = 'partly'\nraise ValueError('boom')\nnever = 1",
    "vkt_holder": (1, ""),
    "vkt_holder.bad": "built = 'partly'\nraise ValueError('boom')",
}


@pytest.mark.parametrize("name", ["vkt_bad", "vkt_holder.bad"])
def test_module_whose_code_raises_stays_in_sys_modules(hook, name):
    _, lookup = hook(FAILING)
    with pytest.raises(ValueError, match="boom"):
        builtins.__import__(name)
    module = sys.modules[name]
    assert module.built == "partly" and not hasattr(module, "never")
    builtins.__import__(name)  # no second run, so no second ValueError
    assert sys.modules[name] is module
    assert lookup.asked().count(name) == 1
    if "." in name:
        assert not hasattr(sys.modules["vkt_holder"], "bad")


def test_two_hooks_chain_last_installed_first(hook):
    log = []
    first, _ = hook({"vkt_both": "origin = 'first'", "vkt_first_only": "origin = 'first'"}, log, "first")
    second, _ = hook({"vkt_both": "origin = 'second'"}, log, "second")
    assert second._Importer__chain_import == first._import_hook
    import vkt_both
    import vkt_first_only
    assert (vkt_both.origin, vkt_both.__importer__) == ("second", second)
    assert (vkt_first_only.origin, vkt_first_only.__importer__) == ("first", first)
    with pytest.raises(ModuleNotFoundError):
        import vkt_neither  # noqa: F401
    assert log == [("second", "vkt_both"),
                   ("second", "vkt_first_only"), ("first", "vkt_first_only"),
                   ("second", "vkt_neither"), ("first", "vkt_neither")]


def test_relative_import_in_a_package_of_the_earlier_hook(hook):
    first, _ = hook({"vkt_rp": (1, "from . import part\nfrom .part import value"), "vkt_rp.part": "value = 'part'"})
    second, second_lookup = hook({})
    import vkt_rp
    assert vkt_rp.value == "part" and vkt_rp.part.__importer__ is first
    assert second_lookup.asked() == ["vkt_rp"]  # the relative imports were not its own


def test_package_of_the_earlier_hook_is_finished_by_it(hook):
    first, first_lookup = hook({"vkt_pkg": (1, ""), "vkt_pkg.sub": "origin = 'first'"})
    second, second_lookup = hook({"vkt_pkg.sub": "origin = 'second'"})
    import vkt_pkg.sub
    assert vkt_pkg.sub.origin == "first" and vkt_pkg.sub.__importer__ is first
    assert "vkt_pkg.sub" not in second_lookup.asked()


RELATIVE = {
    "vkt_rel": (1, """
        from . import sub
        from .sub import helper
        from .inner import deep
        from .inner.deep import value as deep_value
        """),
    "vkt_rel.sub": """
        from . import sibling
        def helper():
            return 'helper:' + sibling.value
        """,
    "vkt_rel.sibling": "value = 'sibling'",
    "vkt_rel.inner": (1, "from .. import sub as up"),
    "vkt_rel.inner.deep": """
        from ..sub import helper
        from .. import sibling
        value = helper()
        """,
    "vkt_rel.beyond": "from ... import anything",
    "vkt_rel.absent": "from . import nothing_here",
    "vkt_top": "from . import anything",
}


def test_relative_imports_inside_an_archived_package(hook):
    importer, _ = hook(RELATIVE)
    import vkt_rel
    assert vkt_rel.sub is sys.modules["vkt_rel.sub"]
    assert vkt_rel.helper() == "helper:sibling"
    assert vkt_rel.deep is sys.modules["vkt_rel.inner.deep"]
    assert vkt_rel.deep_value == "helper:sibling"
    assert vkt_rel.inner.up is vkt_rel.sub
    assert all(sys.modules[name].__importer__ is importer for name in
               ["vkt_rel", "vkt_rel.sub", "vkt_rel.sibling", "vkt_rel.inner", "vkt_rel.inner.deep"])


@pytest.mark.parametrize("module, statement, expected", [
    ("vkt_rel.sub", "from . import sibling", "vkt_rel"),
    ("vkt_rel.sub", "from .sibling import value", "vkt_rel.sibling"),
    ("vkt_rel.sub", "from .inner.deep import value", "vkt_rel.inner.deep"),
    ("vkt_rel.inner.deep", "from .. import sub", "vkt_rel"),
    ("vkt_rel.inner.deep", "from . import deep", "vkt_rel.inner"),
    ("vkt_rel.sub", "import vkt_rel.inner.deep", "vkt_rel"),
    ("vkt_rel.sub", "from vkt_rel.inner import deep", "vkt_rel.inner"),
])
def test_imports_of_loaded_modules_give_what_the_whole_procedure_gives(hook, module, statement, expected):
    # Once loaded, a module is the answer without a lookup; the statement
    # binds its names from the module its form asks for.
    _, lookup = hook(RELATIVE)
    import vkt_rel.inner.deep
    asked = lookup.asked()
    namespace = dict(vars(sys.modules[module]))
    returned = []
    real_import = builtins.__import__

    def recording(*args):
        returned.append(real_import(*args))
        return returned[-1]

    namespace["__builtins__"] = dict(vars(builtins), __import__=recording)
    exec(statement, namespace)
    assert returned == [sys.modules[expected]]
    assert lookup.asked() == asked


def test_a_name_of_the_fromlist_not_loaded_yet_is_loaded(hook):
    _, lookup = hook({"vkt_lazy": (1, "from . import first"), "vkt_lazy.first": "", "vkt_lazy.later": ""})
    import vkt_lazy
    exec("from . import first, later", dict(vars(sys.modules["vkt_lazy.first"])))
    assert vkt_lazy.later is sys.modules["vkt_lazy.later"]
    assert lookup.asked() == ["vkt_lazy", "vkt_lazy.first", "vkt_lazy.later"]


@pytest.mark.parametrize("name, message", [
    ("vkt_rel.beyond", "attempted relative import beyond top-level package"),
    ("vkt_top", "attempted relative import with no known parent package"),
    ("vkt_rel.absent", "cannot import name vkt_rel.nothing_here"),
])
def test_relative_import_errors(hook, name, message):
    hook(RELATIVE)
    with pytest.raises(ImportError) as error:
        builtins.__import__(name)
    assert str(error.value) == message


def test_import_without_dots_inside_a_package_is_absolute(hook):
    # The package holds a submodule named like a top-level module: a plain
    # import statement in the package means the top-level one.
    hook({
        "vkt_abs": (1, "import vkt_target\nfound = vkt_target.where"),
        "vkt_abs.vkt_target": "where = 'inside'",
        "vkt_target": "where = 'top'",
    })
    import vkt_abs
    assert vkt_abs.found == "top"
    assert "vkt_abs.vkt_target" not in sys.modules


def test_lookup_result_forms():
    ready = type(sys)("vkt_ready")
    ready.value = "ready"
    results = {
        "vkt_triple": (0, "value = extra * 2", {"extra": "ab", "__ispkg__": 7}),
        "vkt_text": (1, "value = 'from text'"),
        "vkt_ready": (0, ready, {"added": True}),
    }
    importer = imputil.FuncImporter(lambda parent, modname, fqname: results.get(fqname))
    importer.install()
    import vkt_triple
    import vkt_text
    import vkt_ready
    assert vkt_triple.value == "abab" and vkt_triple.__ispkg__ == 7
    assert vkt_text.value == "from text" and vkt_text.__ispkg__ == 1
    assert vkt_ready is ready and ready.added and ready.__importer__ is importer


def test_reload_of_archived_module_is_refused(hook):
    hook({"vkt_mod": "value = 1"})
    import vkt_mod
    with pytest.raises(SystemError) as error:
        reload(vkt_mod)  # noqa: F821  (installed into builtins by the hook)
    assert str(error.value) == "reload not yet implemented"


def test_reload_of_other_module_goes_to_the_standard_reload(hook, tmp_path, monkeypatch):
    (tmp_path / "vkt_disk.py").write_text("value = 1\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    hook({})
    import vkt_disk
    assert vkt_disk.value == 1 and not hasattr(vkt_disk, "__importer__")
    (tmp_path / "vkt_disk.py").write_text("value = 2  # changed\n")
    assert reload(vkt_disk) is vkt_disk  # noqa: F821
    assert vkt_disk.value == 2


def test_reload_chains_through_each_hook(hook):
    first, _ = hook({"vkt_first": "value = 1"})
    second, _ = hook({"vkt_second": "value = 2"})
    assert second._Importer__chain_reload == first._reload_hook
    import vkt_first
    with pytest.raises(SystemError, match="reload not yet implemented"):
        reload(vkt_first)  # noqa: F821  (second hook passes it on, first refuses)


def test_importer_without_lookup_raises_get_code_not_implemented():
    importer = imputil.Importer()
    with pytest.raises(RuntimeError, match="^get_code not implemented$"):
        importer.get_code(None, "x", "x")
    importer.install()
    with pytest.raises(RuntimeError, match="^get_code not implemented$"):
        import vkt_anything  # noqa: F401


def test_install_with_installs_a_func_importer(open_archive):
    archive = open_archive({"vkt_mod": "value = 3"})
    imputil.install_with(archive.get_code)
    installed = builtins.__import__.__self__
    assert isinstance(installed, imputil.FuncImporter) and installed.func == archive.get_code
    import vkt_mod
    assert vkt_mod.value == 3


def test_interpreter_loaded_package_keeps_its_submodules(hook, previous_import):
    # A package the interpreter's own import loaded, with a __path__ the hook
    # cannot search: its submodules still come through that import.
    import json
    sys.modules.pop("json.tool", None)
    hook({})
    previous_import.clear()
    namespace = import_in("vkt_caller", "import json.tool")
    assert namespace["json"] is json and json.tool is sys.modules["json.tool"]
    assert previous_import[0][0] == "json.tool"


class ListingArchives(imputil.PackageArchiveImporter):
    """Archives as dictionaries: package name -> {submodule: source}."""

    def __init__(self, archives):
        self.archives = archives

    def get_archive(self, modname):
        return self.archives.get(modname)

    def get_subfile(self, archive, modname):
        return archive.get(modname)


def test_package_archive_importer_serves_packages_and_their_members():
    archive = {"member": "value = 'member'"}
    importer = ListingArchives({"vkt_arch": archive})
    importer.install()
    import vkt_arch.member
    assert vkt_arch.__ispkg__ == 1 and vkt_arch.__archive__ is archive
    assert vkt_arch.member.value == "member" and vkt_arch.member.__ispkg__ == 0
    with pytest.raises(ImportError, match="^No module named vkt_arch.absent$"):
        import vkt_arch.absent  # noqa: F401


@pytest.mark.parametrize("call, message", [
    (lambda importer: importer.get_archive("x"), "get_archive not implemented"),
    (lambda importer: importer.get_subfile({}, "x"), "get_subfile not implemented"),
])
def test_package_archive_importer_lookups_not_implemented(call, message):
    with pytest.raises(RuntimeError) as error:
        call(imputil.PackageArchiveImporter())
    assert str(error.value) == message


def test_package_archive_knows_its_one_package():
    importer = imputil.PackageArchive("vkt_arch", "/some/archive")
    assert importer.get_archive("vkt_arch") == "/some/archive"
    assert importer.get_archive("vkt_other") is None
    result = importer.get_code(None, "vkt_arch", "vkt_arch")
    assert result == (1, "", {"__archive__": "/some/archive"})


@pytest.fixture
def module_directory(tmp_path):
    (tmp_path / "vkt_dmod.py").write_text("value = 'source'\n")
    (tmp_path / "vkt_dpkg").mkdir()
    (tmp_path / "vkt_dpkg" / "__init__.py").write_text("from . import sub\n")
    (tmp_path / "vkt_dpkg" / "sub.py").write_text("value = 'sub'\n")
    (tmp_path / "vkt_dnoinit").mkdir()
    return tmp_path


def test_directory_importer_serves_modules_and_packages(module_directory):
    importer = imputil.DirectoryImporter(str(module_directory))
    importer.install()
    import vkt_dmod
    import vkt_dpkg
    assert vkt_dmod.value == "source" and vkt_dmod.__importer__ is importer
    assert vkt_dpkg.__ispkg__ == 1 and vkt_dpkg.__pkgdir__ == str(module_directory / "vkt_dpkg")
    assert vkt_dpkg.sub.value == "sub"
    with pytest.raises(ModuleNotFoundError):
        import vkt_dnoinit  # noqa: F401  (a directory without __init__ is no package)


def test_directory_importer_writes_and_trusts_compiled_files(module_directory):
    importer = imputil.DirectoryImporter(str(module_directory))
    source = module_directory / "vkt_dmod.py"
    compiled = pathlib.Path(importlib.util.cache_from_source(str(source)))
    assert run_lookup(importer, "vkt_dmod") == "source"
    header = compiled.read_bytes()[:16]
    stat = source.stat()
    assert header == (importlib.util.MAGIC_NUMBER + bytes(4) + int(stat.st_mtime).to_bytes(4, "little")
                      + stat.st_size.to_bytes(4, "little"))
    # A compiled file whose header matches the source stands for it...
    compiled.write_bytes(header + marshal.dumps(compile("value = 'compiled'", "x", "exec")))
    assert run_lookup(importer, "vkt_dmod") == "compiled"
    # ...until the source changes.
    source.write_text("value = 'changed source'\n")
    os.utime(source, (stat.st_atime, stat.st_mtime + 10))
    assert run_lookup(importer, "vkt_dmod") == "changed source"


def run_lookup(importer, name):
    namespace = {}
    exec(importer.get_code(None, name, name)[1], namespace)
    return namespace["value"]


def test_test_dir_serves_sys_path_first_entry_first(tmp_path, monkeypatch):
    first, second = tmp_path / "first", tmp_path / "second"
    for directory in (first, second):
        directory.mkdir()
        (directory / "vkt_where.py").write_text("where = %r\n" % directory.name)
    monkeypatch.setattr(sys, "path", [str(first), str(second)])
    imputil._test_dir()
    import vkt_where
    assert vkt_where.where == "first"
    assert vkt_where.__importer__.dir == str(first)


def test_installed_code_is_the_lookups_code_without_a_module(hook):
    importer, lookup = hook({"__main__": "ran = __name__", "vkt_other": "x = 1"})
    code = imputil.installed_code("__main__")
    assert lookup.calls == [(None, "__main__", "__main__")]
    namespace = {"__name__": "vkt_namespace"}
    exec(code, namespace)
    assert namespace["ran"] == "vkt_namespace"  # runs where it is executed
    assert sys.modules["__main__"].__name__ == "__main__"  # no module made or replaced


@pytest.mark.parametrize("installed", [True, False])
def test_installed_code_missing_is_an_import_error(hook, installed):
    if installed:
        hook({"vkt_other": "x = 1"})
    with pytest.raises(ImportError, match="^No code named __main__ in the installed archive$"):
        imputil.installed_code("__main__")
