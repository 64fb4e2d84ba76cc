#!/usr/bin/python3.11
"""Times the native CRC module alone against the plain zlib loop.

Usage: bench/crc_module.py BIG_FILE TREE_DIR [MODULE_DIR] [RUNS]

BIG_FILE is one large page-cached file, TREE_DIR a tree of many small files.
MODULE_DIR holds vesk_crc*.so (default: build/package). Each way of reading
runs RUNS times (default 5) in this process; the median is printed. The
"app-like" rows add the per-file work a create does besides the CRC (status,
local time, line formatting), which the look-ahead pool overlaps with.
"""
import io
import os
import statistics
import sys
import time
import zlib

BUFSIZE = 131072
SINK = io.BytesIO()


def zlib_crcfile(name, bufsize=BUFSIZE):
    """The plain loop: blocks into zlib.crc32, the CRC carried along."""
    try:
        with open(name, "rb") as f:
            crc = 0
            while True:
                block = f.read(bufsize)
                crc = zlib.crc32(block, crc)
                if len(block) < bufsize:
                    return crc
    except OSError:
        return 0


def tree_names(top):
    names = []
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        names.extend(os.path.join(folder, n) for n in sorted(files))
    return names


def app_like_line(name, crc):
    """What a create does per file besides the CRC: the path checks, the
    status, the local time, the line for the list and for the screen."""
    path = os.path.abspath(name)
    if path == os.path.abspath("vsk-crc.txt"):
        return None
    st = os.stat(name)
    stamp = time.strftime("%Y-%m-%y %H:%M:%S", time.localtime(st.st_mtime))
    line = b"%08X  %s%11d  %s" % (crc, stamp.encode(), st.st_size, os.fsencode(os.path.basename(name)))
    SINK.write(line + b"\r\n")
    SINK.write(line + b"\n")
    return line


def serial(crcfile, app_like):
    def run(names):
        if app_like:
            return [app_like_line(n, crcfile(n, BUFSIZE)) for n in names]
        return [crcfile(n, BUFSIZE) for n in names]
    return run


def ahead(vesk_crc, workers, app_like):
    def run(names):
        results = vesk_crc.Pool(BUFSIZE, workers=workers).crc_files(names)
        if app_like:
            return [app_like_line(n, r if isinstance(r, int) else 0) for n, r in zip(names, results)]
        return list(results)
    return run


def median_seconds(run, names, runs):
    times, result = [], None
    for _ in range(runs):
        SINK.seek(0)
        SINK.truncate()
        start = time.perf_counter()
        result = run(names)
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    big, tree = argv[1], argv[2]
    module_dir = argv[3] if len(argv) > 3 else "build/package"
    runs = int(argv[4]) if len(argv) > 4 else 5
    sys.path.insert(0, module_dir)
    try:
        import vesk_crc
    except ImportError:
        sys.exit(f"crc_module.py: no vesk_crc module in {module_dir}: build the target vesk_crc")

    def module_crcfile(name, bufsize):
        try:
            return vesk_crc.crc_file(name, bufsize)
        except OSError:
            return 0

    ways = [("zlib loop", lambda app: serial(zlib_crcfile, app)),
            ("crc_file loop", lambda app: serial(module_crcfile, app))]
    ways += [(f"Pool workers={w}", lambda app, w=w: ahead(vesk_crc, w, app)) for w in (0, 1, 2)]
    data_sets = [("1 file, %d MiB" % (os.path.getsize(big) >> 20), [big], (False,)),
                 ("%d small files" % len(tree_names(tree)), tree_names(tree), (False, True))]
    print("%-22s %-34s %9s" % ("data", "way", "median s"))
    for label, names, modes in data_sets:
        for app_like in modes:
            reference = None
            for way, make in ways:
                seconds, result = median_seconds(make(app_like), names, runs)
                reference = result if reference is None else reference
                assert result == reference, f"{way} disagrees with the zlib loop"
                print("%-22s %-34s %9.3f" % (label, way + (" (app-like)" if app_like else ""), seconds))


if __name__ == "__main__":
    main(sys.argv)
