"""The application's package as a whole: each module says what it is for,
stays small, imports only modules above it (no cycle), and only the command
line ends the process."""
import ast

import pytest

from runtime_helpers import APP_DIR

PACKAGE_DIR = APP_DIR / "vesk"
MODULES = sorted(path.stem for path in PACKAGE_DIR.glob("*.py"))
LARGEST_MODULE = 600    # lines


def module_tree(name):
    return ast.parse((PACKAGE_DIR / (name + ".py")).read_text())


def package_imports(name):
    """The modules of the package that `name` imports, at any depth of its
    code (an import inside a function is an edge all the same)."""
    found = set()
    for node in ast.walk(module_tree(name)):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and (node.module or "").startswith("vesk"):
            pytest.fail("%s imports its own package absolutely: %s" % (name, node.module))
    return found


def test_the_package_holds_the_modules_it_is_made_of():
    assert {"state", "text", "files", "stops", "listformat", "console", "crc", "listio", "names", "listindex",
            "listing", "walk", "create", "verify", "update", "run", "cli", "options", "ownfiles"} <= set(MODULES)


def test_no_import_cycle():
    graph = {name: package_imports(name) - {"__init__"} for name in MODULES}
    unknown = {(name, other) for name, others in graph.items() for other in others if other not in graph}
    assert not unknown
    # Take away, again and again, the modules that import none of those left:
    # what can never be taken away lies on a cycle.
    left = dict(graph)
    while True:
        leaves = [name for name, others in left.items() if not others & left.keys()]
        if not leaves:
            break
        for name in leaves:
            del left[name]
    assert not left, "import cycle among %s" % sorted(left)


@pytest.mark.parametrize("name", MODULES)
def test_each_module_says_what_it_is_for_and_stays_small(name):
    source = (PACKAGE_DIR / (name + ".py")).read_text()
    assert ast.get_docstring(ast.parse(source)), name
    assert source.count("\n") <= LARGEST_MODULE, name


@pytest.mark.parametrize("name", [name for name in MODULES if name != "cli"])
def test_only_the_command_line_ends_the_process(name):
    for node in ast.walk(module_tree(name)):
        if isinstance(node, ast.Attribute) and node.attr in ("exit", "_exit") and \
                isinstance(node.value, ast.Name) and node.value.id in ("sys", "os"):
            pytest.fail("%s calls %s.%s (line %d)" % (name, node.value.id, node.attr, node.lineno))
