// vesk_crc: CRC-32 of files, the value zlib.crc32 gives for their content.
// This file holds the module's table; its parts are declared in
// python_glue.h, the engine under them in file_crc.h, crc_pool.h and
// device_probe.h.
//
//   crc_file(path, bufsize=131072) -> int
//   crc_files(paths, bufsize=131072, *, defer=(), workers=None, status=False) -> iterator
//
// crc_files yields, in the order of paths, each file's CRC as an int or the
// OSError that opening or reading it raised (as a value, not raised), while
// a small pool of threads works ahead. With status, a CRC comes as the tuple
// (crc, st_size, mtime in whole seconds, st_dev, st_ino) of the open file,
// its status taken before it was read: the caller needs no status call of
// its own. Files whose (st_dev, st_ino) is in
// defer are read only when their turn comes, so that a file the caller is
// writing meanwhile (its own list or log file) gives the value a plain
// loop would. The interpreter lock is released while files are read.
//
// With a ticker set (set_ticker), a consumer that waits for an outcome calls
// it every tenth of a second or so with the large files being read and how
// far each has come, and Pool.in_flight() tells the same at any time: a
// progress display can show a large file's share done before its CRC.
//
// Files that lie on a rotational disk are read one at a time in list order
// (see vesk_crc::ReadOrder). A file that ends before the size it had when
// it was opened was cut short while it was read: its error is ENODATA.
#include "python_glue.h"

#include <cstddef>
#include <memory>
#include <utility>

#include <fcntl.h>

#include "device_probe.h"

namespace {

using namespace vesk_crc_python;

PyObject* crc_file(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "bufsize", nullptr};
  PyObject* path_object = nullptr;
  Py_ssize_t bufsize = kDefaultBufsize;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|n:crc_file", const_cast<char**>(keywords),
                                   &path_object, &bufsize) ||
      !convert_bufsize(bufsize)) {
    return nullptr;
  }
  PathArg path;
  if (!convert_path(path_object, path)) {
    return nullptr;
  }
  Outcome outcome;
  PyObject* result = nullptr;
  if (compute_one(AT_FDCWD, path.bytes.c_str(), 0, static_cast<std::size_t>(bufsize),
                  vesk_crc::usable_cpus(), outcome)) {
    result = outcome_object(outcome, path.shown, false);
  }
  Py_DECREF(path.shown);
  return result;
}

PyObject* crc_files(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"paths", "bufsize", "defer", "workers", "status", nullptr};
  PyObject* paths_object = nullptr;
  Py_ssize_t bufsize = kDefaultBufsize;
  PyObject* defer_object = nullptr;
  PyObject* workers_object = nullptr;
  int with_status = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|n$OOp:crc_files", const_cast<char**>(keywords),
                                   &paths_object, &bufsize, &defer_object, &workers_object,
                                   &with_status) ||
      !convert_bufsize(bufsize)) {
    return nullptr;
  }
  const unsigned workers = worker_count(workers_object);
  if (workers == static_cast<unsigned>(-1)) {
    return nullptr;
  }
  // A pool of the batch's own. One file gains nothing from working ahead;
  // compute_one still spreads a large one over the CPUs.
  std::shared_ptr<CrcPool> pool;
  if (workers > 0) {
    pool = new_pool(static_cast<std::size_t>(bufsize), workers);
  }
  return new_crc_files(paths_object, static_cast<std::size_t>(bufsize), workers, AT_FDCWD, 0,
                       with_status != 0, defer_object, std::move(pool), 2, nullptr, nullptr);
}

PyMethodDef module_methods[] = {
    {"crc_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(crc_file)),
     METH_VARARGS | METH_KEYWORDS,
     "crc_file(path, bufsize=131072) -> int\n\n"
     "CRC-32 of the file's content, as zlib.crc32 computes it, read in blocks\n"
     "of bufsize bytes. Raises OSError when the file cannot be opened or read\n"
     "or is not a regular file, or ends before the size it had when it was\n"
     "opened (ENODATA: it was cut short while it was read)."},
    {"crc_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(crc_files)),
     METH_VARARGS | METH_KEYWORDS,
     "crc_files(paths, bufsize=131072, *, defer=(), workers=None, status=False) -> iterator\n\n"
     "Yields for each path, in order, its CRC-32 or the OSError instance that\n"
     "crc_file would raise, computed ahead by `workers` threads (default: the\n"
     "CPUs this process may use; 0 computes each file when asked). Files\n"
     "whose (st_dev, st_ino) is in defer are read only when their turn comes.\n"
     "With status, a CRC comes as (crc, st_size, mtime in whole seconds,\n"
     "st_dev, st_ino), the open file's status taken before it was read.\n"
     "Files beside a path on a rotational disk are read one at a time, in order."},
    {"set_ticker", set_ticker, METH_O,
     "set_ticker(callable or None)\n\n"
     "While a consumer waits for a CRC, call callable about ten times a second\n"
     "with a list of (name, bytes done, size) of the large files being read;\n"
     "pools made from then on follow their large files (Pool.in_flight).\n"
     "None stops the calls."},
    {"list_directory", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(list_directory)),
     METH_VARARGS | METH_KEYWORDS,
     "list_directory(fd, *, rewind=True) -> (names, regular)\n\n"
     "Every name of the directory open as fd but '.' and '..', as bytes in the\n"
     "order of the file system, read from the directory's start; regular is a\n"
     "bytearray whose item i is 1 when names[i] is a regular file itself (not\n"
     "a link to one), else 0. rewind=False reads a descriptor that was just\n"
     "opened from where it stands, without taking it back to the start."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vesk_crc",
    "CRC-32 of files, equal to zlib.crc32, read block-wise with the interpreter lock released.",
    -1, module_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vesk_crc() {
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) {
    return nullptr;
  }
  PyObject* crc_files = vesk_crc_python::crc_files_type();
  PyObject* pool = vesk_crc_python::pool_type();
  if (crc_files == nullptr || PyModule_AddObjectRef(module, "CrcFiles", crc_files) < 0 ||
      pool == nullptr || PyModule_AddObjectRef(module, "Pool", pool) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
