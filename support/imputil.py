"""Import hook: serves imports through a lookup function, falls back on the
import function that was in place before.

An importer replaces builtins.__import__ (and builtins.reload) with its own
bound methods. A lookup, get_code(parent, modname, fqname), returns None (not
found) or (ispkg, code) or (ispkg, code, values); the hook makes the module,
registers it in sys.modules and runs the code in it. Modules it makes carry
__importer__ and __ispkg__ and have no __file__.

This module runs inside the packaged interpreter before any import hook
exists and before the standard library is reachable: at load it may import
built-in modules only.
"""
import builtins
import marshal
import sys

__version__ = "0.3"

_ModuleType = type(sys)


def _standard_reload(module):
    # The standard library's reload, reached only when asked for: importlib
    # may be importable only once a hook serves it.
    import importlib
    return importlib.reload(module)


def _namespace(module):
    return getattr(module, "__dict__", None) or {}


class Importer:
    """The whole import procedure; a subclass provides get_code."""

    def install(self):
        self.__chain_import = builtins.__import__
        self.__chain_reload = getattr(builtins, "reload", _standard_reload)
        builtins.__import__ = self._import_hook
        builtins.reload = self._reload_hook

    def _import_hook(self, name, globals=None, locals=None, fromlist=None, level=0):
        module = self._loaded(name, globals, fromlist, level)
        if module is not None:
            return module
        try:
            return self._import(name, globals, locals, fromlist, level)
        except ImportError:
            # The import audit: with -v every import that fails is said, also
            # one the program expects to fail and handles, so that a module
            # the package should carry and does not cannot go unnoticed.
            if sys.flags.verbose:
                sys.stderr.write("# import failed: %s\n" % name)
            raise

    def _loaded(self, name, globals, fromlist, level):
        """What the import returns when everything it names is loaded
        already, else None (the whole procedure then runs).

        Most imports are such: a function's own import runs at every call,
        and most modules import modules that are there (relatively, inside
        this importer's packages). Their answer is the module itself, the
        top-level one of a dotted name without a fromlist, unless a package
        must still load names of the fromlist.
        """
        if level == 0:
            fqname = name
        elif level == 1 and globals and globals.get("__importer__") is self:
            package = globals.get("__package__")
            if not isinstance(package, str) or not package:
                return None
            fqname = package + "." + name if name else package
        else:
            return None
        module = sys.modules.get(fqname)
        if module is None:
            return None
        if not fromlist:
            if level:
                return None     # an unusual call: the procedure finds its top-level module
            return sys.modules.get(name.partition(".")[0]) if "." in name else module
        # Looked up in the namespace: an attribute a module lacks costs an
        # exception, made and dropped, more than the rest of this together.
        namespace = getattr(module, "__dict__", None) or {}
        if "__path__" in namespace or namespace.get("__ispkg__"):
            if "*" in fromlist or not all(sub in namespace for sub in fromlist):
                return None
        return module

    def _import(self, name, globals, locals, fromlist, level):
        parent = self._determine_import_context(globals, level)
        if level > 0 and parent is None:
            # A relative import this importer cannot resolve: the previous
            # import function resolves it (or reports it) by its own rules.
            return self.__chain_import(name, globals, locals, fromlist, level)
        top, tail = self._import_top_module(parent, name)
        if top is None:
            return self.__chain_import(name, globals, locals, fromlist, level)
        importer = getattr(top, "__importer__", None)
        if importer is None:
            if (tail or fromlist) and hasattr(top, "__path__"):
                # A package the interpreter's own import loaded (the start-up
                # package encodings): its submodules are found through its
                # __path__, which only that import knows how to search.
                return self.__chain_import(name, globals, locals, fromlist, level)
            importer = self
        return importer._finish_import(top, tail, fromlist)

    def _finish_import(self, top, tail, fromlist):
        bottom = self._load_tail(top, tail)
        if not fromlist:
            return top
        if self._is_package(_namespace(bottom)):
            self._import_fromlist(bottom, fromlist)
        return bottom

    def _reload_hook(self, module):
        if getattr(module, "__importer__", None) is not self:
            return self.__chain_reload(module)
        raise SystemError("reload not yet implemented")

    def _determine_import_context(self, globals, level=0):
        """The package module an explicit relative import resolves against.

        Only imports with a level above 0 are relative (an import statement
        without leading dots is absolute), and only those made by a module of
        this importer are resolved here, by the interpreter's own rule: the
        importing module's __package__, one package up per extra level.
        """
        if level <= 0 or not globals or globals.get("__importer__") is not self:
            return None
        package = globals.get("__package__")
        if not isinstance(package, str) or not package:
            return None
        bits = package.rsplit(".", level - 1)
        if len(bits) < level:
            return None
        return sys.modules.get(bits[0])

    def _import_top_module(self, parent, name):
        head, _, tail = name.partition(".")
        if parent is None:
            module = self._import_one(None, head, head)
        elif not head:
            # "from . import x": the package itself.
            return parent, ""
        else:
            module = self._import_one(parent, head, parent.__name__ + "." + head)
        if module is None:
            return None, None
        return module, tail

    def _import_one(self, parent, modname, fqname):
        if fqname in sys.modules:
            return sys.modules[fqname]
        result = self.get_code(parent, modname, fqname)
        if result is None:
            return None
        ispkg, code = result[0], result[1]
        is_module = isinstance(code, _ModuleType)
        if is_module:
            module = code
        else:
            module = _ModuleType(fqname)
            # What the interpreter needs to resolve the module's own explicit
            # relative imports.
            module.__package__ = fqname if ispkg else fqname.rpartition(".")[0]
        module.__importer__ = self
        module.__ispkg__ = ispkg
        if len(result) > 2:
            module.__dict__.update(result[2])
        # Registered before the code runs: its own imports, circular ones
        # included, find the module under construction.
        sys.modules[fqname] = module
        if not is_module:
            exec(code, module.__dict__)
        if parent is not None:
            setattr(parent, modname, module)
        return module

    def _load_tail(self, m, tail):
        if not tail:
            return m
        for part in tail.split("."):
            fqname = m.__name__ + "." + part
            m = self._import_one(m, part, fqname)
            if m is None:
                raise ModuleNotFoundError("No module named " + fqname, name=fqname)
        return m

    def _import_fromlist(self, package, fromlist):
        if "*" in fromlist:
            fromlist = list(fromlist) + list(getattr(package, "__all__", []))
        for sub in fromlist:
            if sub == "*" or hasattr(package, sub):
                continue
            fqname = package.__name__ + "." + sub
            if self._import_one(package, sub, fqname) is None:
                raise ImportError("cannot import name " + fqname, name=fqname)

    def _is_package(self, module_dict):
        return module_dict.get("__importer__") is self and bool(module_dict.get("__ispkg__"))

    def get_code(self, parent, modname, fqname):
        raise RuntimeError("get_code not implemented")


class FuncImporter(Importer):
    """An importer whose lookup is a function func(parent, modname, fqname)."""

    def __init__(self, func):
        self.func = func

    def get_code(self, parent, modname, fqname):
        return self.func(parent, modname, fqname)


def install_with(func):
    FuncImporter(func).install()


def installed_code(fqname):
    """The code the installed importer's lookup finds under the top-level
    name fqname, without making a module of it: how program text runs code
    that travels in a module archive. ImportError when no importer of this
    module is installed or its lookup finds nothing."""
    importer = getattr(builtins.__import__, "__self__", None)
    result = importer.get_code(None, fqname, fqname) if isinstance(importer, Importer) else None
    if result is None:
        raise ImportError("No code named " + fqname + " in the installed archive", name=fqname)
    return result[1]


class PackageArchiveImporter(Importer):
    """Serves each top-level name whose archive get_archive finds as a
    package, and names inside such a package through get_subfile."""

    def get_code(self, parent, modname, fqname):
        if parent is None:
            archive = self.get_archive(modname)
            if archive is None:
                return None
            return 1, "", {"__archive__": archive}
        archive = getattr(parent, "__archive__", None)
        if archive is None:
            return None
        code = self.get_subfile(archive, modname)
        if code is None:
            return None
        return 0, code

    def get_archive(self, modname):
        raise RuntimeError("get_archive not implemented")

    def get_subfile(self, archive, modname):
        raise RuntimeError("get_subfile not implemented")


class PackageArchive(PackageArchiveImporter):
    """One package, served from one archive."""

    def __init__(self, modname, archive_pathname):
        self.modname = modname
        self.archive_pathname = archive_pathname

    def get_archive(self, modname):
        if modname == self.modname:
            return self.archive_pathname
        return None


class DirectoryImporter(Importer):
    """Serves the modules of one directory as the interpreter's file-system
    import does: a subdirectory with an __init__ module is a package, and a
    compiled file in __pycache__ stands for its source while its recorded
    modification time and size are the source's."""

    def __init__(self, dir):
        self.dir = dir
        # Imported now, before this hook is in place: asking the hook itself
        # for them in the middle of a lookup would recurse.
        import importlib.util
        import os
        self._os = os
        self._cache_from_source = importlib.util.cache_from_source
        self._magic = importlib.util.MAGIC_NUMBER

    def get_code(self, parent, modname, fqname):
        if parent is None:
            directory = self.dir
        else:
            directory = getattr(parent, "__pkgdir__", None)
            if directory is None:
                return None
        path = self._os.path.join(directory, modname)
        if self._os.path.isdir(path):
            code = self._load(self._os.path.join(path, "__init__"))
            if code is None:
                return None
            return 1, code, {"__pkgdir__": path}
        code = self._load(path)
        if code is None:
            return None
        return 0, code

    def _load(self, base):
        source_path = base + ".py"
        try:
            st = self._os.stat(source_path)
        except OSError:
            return None
        header = self._compiled_header(st)
        compiled_path = self._cache_from_source(source_path)
        code = self._read_compiled(compiled_path, header)
        if code is None:
            with open(source_path, "rb") as f:
                code = compile(f.read(), source_path, "exec", dont_inherit=True)
            self._write_compiled(compiled_path, header, code)
        return code

    def _compiled_header(self, st):
        # The interpreter's timestamp form: magic, flags 0, then the source's
        # modification time and size, each 32-bit little-endian.
        return (self._magic + bytes(4)
                + (int(st.st_mtime) & 0xFFFFFFFF).to_bytes(4, "little")
                + (st.st_size & 0xFFFFFFFF).to_bytes(4, "little"))

    def _read_compiled(self, compiled_path, header):
        try:
            with open(compiled_path, "rb") as f:
                if f.read(len(header)) != header:
                    return None
                return marshal.load(f)
        except (OSError, EOFError, ValueError, TypeError):
            return None

    def _write_compiled(self, compiled_path, header, code):
        # Written aside and renamed, so no reader ever sees half a file; a
        # directory that cannot be written only costs a compilation next time.
        temporary = "%s.%d.tmp" % (compiled_path, self._os.getpid())
        try:
            self._os.makedirs(self._os.path.dirname(compiled_path), exist_ok=True)
            with open(temporary, "wb") as f:
                f.write(header + marshal.dumps(code))
            self._os.replace(temporary, compiled_path)
        except OSError:
            try:
                self._os.unlink(temporary)
            except OSError:
                pass


def _test_dir():
    # The last directory first, so the first one of sys.path is asked first.
    for directory in reversed(sys.path):
        DirectoryImporter(directory).install()
