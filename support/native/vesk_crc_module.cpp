// vesk_crc: CRC-32 of files, the value zlib.crc32 gives for their content.
// This file holds the module's table; its parts are declared in
// python_glue.h, the engine under them in file_crc.h, crc_pool.h and
// device_probe.h.
//
//   crc_file(path, bufsize=131072) -> int
//   Pool(bufsize=131072, *, workers=None)
//   Pool.crc_files(paths, *, dir_fd=None, follow_symlinks=True, status=False,
//                  device=None, defer=(), take_dir_fd=False) -> iterator
//   Pool.in_flight() -> list
//   list_directory(fd, *, rewind=True) -> (names, regular)
//   identity(fd or path) -> (st_mode, st_dev, st_ino)
//   set_ticker(callable or None)
//   syncfs(fd)
//   close_later(fds, most_held)
//   wait_closed()
//
// A Pool's crc_files yields, in the order of paths, each file's CRC as an
// int or the OSError that opening or reading it raised (as a value, not
// raised), while the pool's threads work ahead, from one list on into the
// next. With status, a CRC comes as the tuple (crc, st_size, mtime in whole
// seconds, st_dev, st_ino) of the open file, its status taken before it was
// read: the caller needs no status call of its own. Files whose (st_dev,
// st_ino) is in defer are read only when their turn comes, so that a file
// the caller is writing meanwhile (its own list or log file) gives the value
// a plain loop would. The files are opened relative to dir_fd through a
// copy of it the iterator keeps, or, with take_dir_fd, through dir_fd itself,
// which the iterator then owns and closes with itself. The interpreter lock
// is released while files are read.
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
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "device_probe.h"
#include "late_close.h"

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

// syncfs(fd): write what the file system of the open file fd holds in memory
// to its storage, and wait for it (syncfs(2)); the standard library has no
// such call. One for many new files costs about as much as a sync of one.
PyObject* sync_file_system(PyObject*, PyObject* object) {
  const int fd = PyObject_AsFileDescriptor(object);
  if (fd < 0) {
    return nullptr;
  }
  int result;
  Py_BEGIN_ALLOW_THREADS
  result = ::syncfs(fd);
  Py_END_ALLOW_THREADS
  if (result != 0) {
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

// close_later(fds, most_held): the descriptors are closed soon on threads of
// the module (late_close.h): a last close that frees a replaced file's
// blocks waits there, not in the caller.
PyObject* close_later(PyObject*, PyObject* args) {
  PyObject* fds_object = nullptr;
  Py_ssize_t most_held = 1;
  if (!PyArg_ParseTuple(args, "On:close_later", &fds_object, &most_held)) {
    return nullptr;
  }
  if (most_held < 1) {
    PyErr_SetString(PyExc_ValueError, "close_later: most_held must be at least 1");
    return nullptr;
  }
  PyObject* sequence = PySequence_Fast(fds_object, "close_later: fds must be a sequence of descriptors");
  if (sequence == nullptr) {
    return nullptr;
  }
  std::vector<int> fds;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const int fd = PyObject_AsFileDescriptor(PySequence_Fast_GET_ITEM(sequence, i));
    if (fd < 0) {
      Py_DECREF(sequence);
      return nullptr;
    }
    fds.push_back(fd);
  }
  Py_DECREF(sequence);
  Py_BEGIN_ALLOW_THREADS
  vesk_crc::close_later(fds, static_cast<std::size_t>(most_held));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* wait_closed(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  vesk_crc::wait_closed();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"crc_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(crc_file)),
     METH_VARARGS | METH_KEYWORDS,
     "crc_file(path, bufsize=131072) -> int\n\n"
     "CRC-32 of the file's content, as zlib.crc32 computes it, read in blocks\n"
     "of bufsize bytes. Raises OSError when the file cannot be opened or read\n"
     "or is not a regular file, or ends before the size it had when it was\n"
     "opened (ENODATA: it was cut short while it was read)."},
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
    {"identity", identity, METH_O,
     "identity(fd or path) -> (st_mode, st_dev, st_ino)\n\n"
     "The status fields of the open file fd, or of path (bytes) itself, never\n"
     "of what a link leads to, that tell what it is and which file it is.\n"
     "Raises OSError as os.fstat and os.lstat do."},
    {"syncfs", sync_file_system, METH_O,
     "syncfs(fd)\n\n"
     "Write everything the file system of the open file fd holds in memory to\n"
     "its storage and wait until it is there. Raises OSError (a write that\n"
     "failed since fd was opened, a descriptor that is not open)."},
    {"close_later", close_later, METH_VARARGS,
     "close_later(fds, most_held)\n\n"
     "Close the descriptors fds, which the caller no longer owns, soon, on\n"
     "threads of the module: whatever those closes wait for (a replaced file's\n"
     "blocks freed), the caller does not. Waits first, before each, while\n"
     "most_held descriptors or more are handed over and not closed yet."},
    {"wait_closed", wait_closed, METH_NOARGS,
     "wait_closed()\n\n"
     "Wait until every descriptor given to close_later is closed."},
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
