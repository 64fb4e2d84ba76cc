// vesk_crc: CRC-32 of files, the value zlib.crc32 gives for their content.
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
// Files that lie on a rotational disk are read one at a time in list order
// (see vesk_crc::ReadOrder). A file that ends before the size it had when
// it was opened was cut short while it was read: its error is ENODATA.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crc_engine.h"

namespace {

using vesk_crc::CrcBatch;
using vesk_crc::Outcome;

constexpr Py_ssize_t kDefaultBufsize = 131072;
// How long a wait for the pool lasts before pending signals (Ctrl-C) are
// looked at again.
constexpr std::chrono::milliseconds kSignalPoll{100};
// An explicit worker count above this is taken as this; the default is the
// number of CPUs the process may use.
constexpr long kMostWorkers = 64;

// A path as the kernel takes it, and the object that error messages name.
struct PathArg {
  std::string bytes;
  PyObject* shown = nullptr;  // new reference
};

bool convert_path(PyObject* object, PathArg& out) {
  PyObject* shown = PyOS_FSPath(object);
  if (shown == nullptr) {
    return false;
  }
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(shown, &encoded)) {
    Py_DECREF(shown);
    return false;
  }
  const char* data = PyBytes_AS_STRING(encoded);
  const Py_ssize_t size = PyBytes_GET_SIZE(encoded);
  if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    Py_DECREF(encoded);
    Py_DECREF(shown);
    return false;
  }
  out.bytes.assign(data, static_cast<std::size_t>(size));
  out.shown = shown;
  Py_DECREF(encoded);
  return true;
}

bool convert_bufsize(Py_ssize_t bufsize) {
  if (bufsize < 1) {
    PyErr_SetString(PyExc_ValueError, "bufsize must be at least 1");
    return false;
  }
  return true;
}

// The OSError for a failed outcome; OSError picks the subclass that fits
// the errno (FileNotFoundError, IsADirectoryError, ...).
PyObject* make_os_error(const Outcome& outcome, PyObject* shown) {
  const char* text = outcome.kind == Outcome::Kind::NotRegular && outcome.error != EISDIR
      ? "Not a regular file"
      : outcome.kind == Outcome::Kind::Shrank ? "File shrank while it was read"
                                              : std::strerror(outcome.error);
  return PyObject_CallFunction(PyExc_OSError, "isO", outcome.error, text, shown);
}

// Waits for the batch's next outcome, letting Ctrl-C through between waits.
// False with an exception set when a signal handler raised.
bool take_next(CrcBatch& batch, Outcome& out) {
  if (batch.next(out, std::chrono::milliseconds(0))) {
    return true;
  }
  for (;;) {
    bool got;
    Py_BEGIN_ALLOW_THREADS
    got = batch.next(out, kSignalPoll);
    Py_END_ALLOW_THREADS
    if (got) {
      return true;
    }
    if (PyErr_CheckSignals() < 0) {
      return false;
    }
  }
}

// Computes one file at the caller's turn: small files in this thread, large
// ones on worker threads (split over the CPUs when there are several) while
// this one waits and lets Ctrl-C through. False with an exception set when
// interrupted.
bool compute_one(const std::string& path, std::size_t bufsize, unsigned workers, Outcome& out) {
  static const std::atomic<bool> never_stop{false};
  bool large = false;
  Py_BEGIN_ALLOW_THREADS
  vesk_crc::FileDescriptor fd;
  struct stat st {};
  out = vesk_crc::open_regular(path, fd, st);
  if (out.kind == Outcome::Kind::Done) {
    large = static_cast<std::uint64_t>(st.st_size) >= vesk_crc::kSplitMinimum;
    if (!large) {
      vesk_crc::BlockBuffer buffer(bufsize);
      out = vesk_crc::crc_whole(fd.Get(), st, buffer, never_stop);
    }
  }
  Py_END_ALLOW_THREADS
  if (!large) {
    return true;
  }
  std::unique_ptr<CrcBatch> batch;
  try {
    batch.reset(new CrcBatch({path}, bufsize, std::max(1u, workers), {}));
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the CRC threads: %s", error.what());
    return false;
  }
  const bool done = take_next(*batch, out);
  Py_BEGIN_ALLOW_THREADS
  batch.reset();  // joins the pool, which needs no interpreter lock
  Py_END_ALLOW_THREADS
  return done;
}

// New reference to the value an outcome stands for: an int (or with_status
// the CRC and status tuple), an OSError instance when as_value, else nullptr
// with the exception raised.
PyObject* outcome_object(const Outcome& outcome, PyObject* shown, bool as_value,
                         bool with_status = false) {
  switch (outcome.kind) {
    case Outcome::Kind::Done:
      if (with_status) {
        const vesk_crc::FileStatus& st = outcome.status;
        return Py_BuildValue("(kLLKK)", static_cast<unsigned long>(outcome.crc),
                             static_cast<long long>(st.size),
                             static_cast<long long>(st.mtime_seconds),
                             static_cast<unsigned long long>(st.dev),
                             static_cast<unsigned long long>(st.ino));
      }
      return PyLong_FromUnsignedLong(outcome.crc);
    case Outcome::Kind::NoMemory:
      return PyErr_NoMemory();
    default:
      break;
  }
  PyObject* error = make_os_error(outcome, shown);
  if (error == nullptr || as_value) {
    return error;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
  return nullptr;
}

unsigned worker_count(PyObject* workers) {
  if (workers == nullptr || workers == Py_None) {
    return vesk_crc::usable_cpus();
  }
  const long count = PyLong_AsLong(workers);
  if (count == -1 && PyErr_Occurred()) {
    return static_cast<unsigned>(-1);
  }
  if (count < 0) {
    PyErr_SetString(PyExc_ValueError, "workers must not be negative");
    return static_cast<unsigned>(-1);
  }
  return static_cast<unsigned>(std::min<long>(count, kMostWorkers));
}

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
  if (compute_one(path.bytes, static_cast<std::size_t>(bufsize), vesk_crc::usable_cpus(),
                  outcome)) {
    result = outcome_object(outcome, path.shown, false);
  }
  Py_DECREF(path.shown);
  return result;
}

// ---- the crc_files iterator ----

struct CrcFilesState {
  std::vector<std::string> paths;
  std::size_t bufsize = 0;
  unsigned workers = 0;
  bool with_status = false;
  std::unique_ptr<CrcBatch> batch;  // absent when there are no workers
};

struct CrcFilesObject {
  PyObject_HEAD
  CrcFilesState* state;
  PyObject* shown;  // tuple: the object each error names
  Py_ssize_t position;
};

void release_pool(CrcFilesObject* self) {
  if (self->state != nullptr && self->state->batch) {
    Py_BEGIN_ALLOW_THREADS
    self->state->batch.reset();
    Py_END_ALLOW_THREADS
  }
}

void crc_files_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<CrcFilesObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  release_pool(self);
  delete self->state;
  Py_XDECREF(self->shown);
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* crc_files_next(PyObject* object) {
  auto* self = reinterpret_cast<CrcFilesObject*>(object);
  CrcFilesState& state = *self->state;
  if (self->position >= static_cast<Py_ssize_t>(state.paths.size())) {
    return nullptr;
  }
  const std::size_t index = static_cast<std::size_t>(self->position);
  Outcome outcome;
  if (state.batch) {
    if (!take_next(*state.batch, outcome)) {
      return nullptr;
    }
  } else {
    // Without a pool every file is computed at its turn.
    outcome.kind = Outcome::Kind::Deferred;
  }
  ++self->position;
  if (outcome.kind == Outcome::Kind::Deferred &&
      !compute_one(state.paths[index], state.bufsize, state.workers, outcome)) {
    return nullptr;
  }
  return outcome_object(outcome, PyTuple_GET_ITEM(self->shown, self->position - 1), true,
                        state.with_status);
}

PyObject* crc_files_close(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<CrcFilesObject*>(object);
  release_pool(self);
  self->position = static_cast<Py_ssize_t>(self->state->paths.size());
  Py_RETURN_NONE;
}

PyMethodDef crc_files_methods[] = {
    {"close", crc_files_close, METH_NOARGS, "Stop the pool; the iterator is then exhausted."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot crc_files_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(crc_files_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(crc_files_next)},
    {Py_tp_methods, crc_files_methods},
    {Py_tp_doc, const_cast<char*>("Iterator over the CRCs of a list of files, in list order.")},
    {0, nullptr},
};

PyType_Spec crc_files_spec = {
    "vesk_crc.CrcFiles", sizeof(CrcFilesObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, crc_files_slots,
};

PyObject* crc_files_type = nullptr;

bool convert_defer(PyObject* defer, std::set<vesk_crc::FileId>& out) {
  if (defer == nullptr) {
    return true;
  }
  PyObject* items = PySequence_Fast(defer, "defer must be an iterable of (st_dev, st_ino)");
  if (items == nullptr) {
    return false;
  }
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(items); ++i) {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    ok = PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items, i), "KK;defer items are (st_dev, st_ino)",
                          &dev, &ino) != 0;
    if (ok) {
      out.emplace(static_cast<dev_t>(dev), static_cast<ino_t>(ino));
    }
  }
  Py_DECREF(items);
  return ok;
}

bool convert_paths(PyObject* paths, std::vector<std::string>& bytes, PyObject** shown) {
  PyObject* items = PySequence_Fast(paths, "paths must be an iterable");
  if (items == nullptr) {
    return false;
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
  PyObject* names = PyTuple_New(count);
  bool ok = names != nullptr;
  for (Py_ssize_t i = 0; ok && i < count; ++i) {
    PathArg path;
    ok = convert_path(PySequence_Fast_GET_ITEM(items, i), path);
    if (ok) {
      bytes.push_back(std::move(path.bytes));
      PyTuple_SET_ITEM(names, i, path.shown);
    }
  }
  Py_DECREF(items);
  if (!ok) {
    Py_XDECREF(names);
    return false;
  }
  *shown = names;
  return true;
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
  std::unique_ptr<CrcFilesState> state(new CrcFilesState);
  state->bufsize = static_cast<std::size_t>(bufsize);
  state->workers = workers;
  state->with_status = with_status != 0;
  std::set<vesk_crc::FileId> deferred;
  PyObject* shown = nullptr;
  if (!convert_defer(defer_object, deferred) ||
      !convert_paths(paths_object, state->paths, &shown)) {
    return nullptr;
  }
  auto* self = PyObject_New(CrcFilesObject, reinterpret_cast<PyTypeObject*>(crc_files_type));
  if (self == nullptr) {
    Py_DECREF(shown);
    return nullptr;
  }
  self->shown = shown;
  self->position = 0;
  self->state = state.release();
  // One file gains nothing from working ahead; compute_one still spreads
  // a large one over the CPUs.
  if (workers > 0 && self->state->paths.size() > 1) {
    try {
      const vesk_crc::ReadOrder order = vesk_crc::read_order_beside(self->state->paths.front());
      self->state->batch.reset(new CrcBatch(self->state->paths, self->state->bufsize, workers,
                                            std::move(deferred), order));
    } catch (const std::exception& error) {
      Py_DECREF(self);
      PyErr_Format(PyExc_RuntimeError, "cannot start the CRC threads: %s", error.what());
      return nullptr;
    }
  }
  return reinterpret_cast<PyObject*>(self);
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
  if (crc_files_type == nullptr) {
    crc_files_type = PyType_FromSpec(&crc_files_spec);
  }
  if (crc_files_type == nullptr || PyModule_AddObjectRef(module, "CrcFiles", crc_files_type) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
