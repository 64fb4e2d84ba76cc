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
// With a ticker set (set_ticker), a consumer that waits for an outcome calls
// it every tenth of a second or so with the large files being read and how
// far each has come, and Pool.in_flight() tells the same at any time: a
// progress display can show a large file's share done before its CRC.
//
// Files that lie on a rotational disk are read one at a time in list order
// (see vesk_crc::ReadOrder). A file that ends before the size it had when
// it was opened was cut short while it was read: its error is ENODATA.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crc_engine.h"

namespace {

using vesk_crc::Batch;
using vesk_crc::CrcPool;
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

// dir_fd: a directory's descriptor, or None for the current directory.
int convert_directory(PyObject* object, void* out) {
  if (object == Py_None) {
    *static_cast<int*>(out) = AT_FDCWD;
    return 1;
  }
  const int fd = PyObject_AsFileDescriptor(object);
  if (fd < 0) {
    return 0;
  }
  *static_cast<int*>(out) = fd;
  return 1;
}

bool convert_bufsize(Py_ssize_t bufsize) {
  if (bufsize < 1) {
    PyErr_SetString(PyExc_ValueError, "bufsize must be at least 1");
    return false;
  }
  return true;
}

// A descriptor of the same directory for a batch to keep; empty for AT_FDCWD.
vesk_crc::FileDescriptor directory_copy(int directory) {
  if (directory == AT_FDCWD) {
    return vesk_crc::FileDescriptor();
  }
  return vesk_crc::FileDescriptor(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
}

// The read order for files in the directory (or beside the first path).
// What each device asks for, learnt once per pool: asking the kernel
// costs several system calls, more than a directory of small files takes.
using DeviceOrders = std::map<dev_t, vesk_crc::ReadOrder>;

// device: the directory's device when the caller knows it (no status call
// is then made), else null.
vesk_crc::ReadOrder read_order(int directory, const char* first, DeviceOrders* known,
                               const dev_t* device) {
  struct stat st {};
  if (device != nullptr) {
    st.st_dev = *device;
  } else if ((directory == AT_FDCWD ? ::stat(vesk_crc::directory_beside(first).c_str(), &st)
                                    : ::fstat(directory, &st)) != 0) {
    return vesk_crc::ReadOrder::Parallel;
  }
  if (known != nullptr) {
    const auto found = known->find(st.st_dev);
    if (found != known->end()) {
      return found->second;
    }
  }
  const vesk_crc::ReadOrder order = vesk_crc::rotational_device(st.st_dev) ? vesk_crc::ReadOrder::Sequential
                                                                           : vesk_crc::ReadOrder::Parallel;
  if (known != nullptr) {
    known->emplace(st.st_dev, order);
  }
  return order;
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

// The callable of set_ticker, or null: new reference held by the module.
PyObject* ticker = nullptr;

// A pool follows its large files only when someone may ask.
std::shared_ptr<CrcPool> new_pool(std::size_t bufsize, unsigned workers) {
  auto pool = std::make_shared<CrcPool>(bufsize, workers);
  if (ticker != nullptr) {
    pool->track_progress();
  }
  return pool;
}

// New reference: a list of (name, bytes done, size) of the files being read.
PyObject* in_flight_list(CrcPool& pool) {
  const std::vector<vesk_crc::InFlight> files = pool.in_flight();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(files.size()));
  if (list == nullptr) {
    return nullptr;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    PyObject* item =
        Py_BuildValue("(y#KK)", files[i].name.data(), static_cast<Py_ssize_t>(files[i].name.size()),
                      static_cast<unsigned long long>(files[i].done),
                      static_cast<unsigned long long>(files[i].size));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Calls the ticker, if any, with the pool's files in flight; false with an
// exception set when it raised.
bool tick(CrcPool& pool) {
  if (ticker == nullptr) {
    return true;
  }
  PyObject* files = in_flight_list(pool);
  if (files == nullptr) {
    return false;
  }
  PyObject* held = Py_NewRef(ticker);  // the ticker may replace itself
  PyObject* result = PyObject_CallOneArg(held, files);
  Py_DECREF(held);
  Py_DECREF(files);
  Py_XDECREF(result);
  return result != nullptr;
}

// Waits for the batch's next outcome, letting Ctrl-C through (and the
// ticker tick) between waits. False with an exception set when a signal
// handler or the ticker raised.
bool take_next(CrcPool& pool, Batch& batch, Outcome& out) {
  if (pool.next(batch, out, std::chrono::milliseconds(0))) {
    return true;
  }
  for (;;) {
    bool got;
    Py_BEGIN_ALLOW_THREADS
    got = pool.next(batch, out, kSignalPoll);
    Py_END_ALLOW_THREADS
    if (got) {
      return true;
    }
    if (PyErr_CheckSignals() < 0 || !tick(pool)) {
      return false;
    }
  }
}

// Computes one file at the caller's turn: small files in this thread, large
// ones on worker threads (split over the CPUs when there are several) while
// this one waits and lets Ctrl-C through. False with an exception set when
// interrupted.
bool compute_one(int directory, const char* path, int open_flags, std::size_t bufsize,
                 unsigned workers, Outcome& out) {
  static const std::atomic<bool> never_stop{false};
  bool large = false;
  Py_BEGIN_ALLOW_THREADS
  vesk_crc::FileDescriptor fd;
  struct stat st {};
  out = vesk_crc::open_regular_at(directory, path, open_flags, fd, st);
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
  std::shared_ptr<CrcPool> pool = new_pool(bufsize, workers);
  std::shared_ptr<Batch> batch;
  try {
    batch = pool->add({path}, directory_copy(directory), open_flags, {},
                      vesk_crc::ReadOrder::Parallel);
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the CRC threads: %s", error.what());
    return false;
  }
  const bool done = take_next(*pool, *batch, out);
  Py_BEGIN_ALLOW_THREADS
  pool->close(*batch);
  pool.reset();  // joins the threads, which need no interpreter lock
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
  if (compute_one(AT_FDCWD, path.bytes.c_str(), 0, static_cast<std::size_t>(bufsize),
                  vesk_crc::usable_cpus(), outcome)) {
    result = outcome_object(outcome, path.shown, false);
  }
  Py_DECREF(path.shown);
  return result;
}

// ---- the crc_files iterator ----

struct CrcFilesState {
  std::vector<const char*> names;  // into the bytes objects of encoded
  int directory = AT_FDCWD;        // the batch's own copy, or AT_FDCWD
  int open_flags = 0;
  std::size_t bufsize = 0;
  unsigned workers = 0;
  bool with_status = false;
  std::shared_ptr<CrcPool> pool;  // absent when there are no workers
  std::shared_ptr<Batch> batch;
  vesk_crc::FileDescriptor own_directory;  // the directory when there is no batch
};

struct CrcFilesObject {
  PyObject_HEAD
  CrcFilesState* state;
  PyObject* encoded;  // tuple of bytes: the names as the kernel takes them
  PyObject* shown;    // tuple: the object each error names
  Py_ssize_t position;
};

void release_batch(CrcFilesObject* self) {
  CrcFilesState* state = self->state;
  if (state != nullptr && state->batch) {
    Py_BEGIN_ALLOW_THREADS
    state->pool->close(*state->batch);
    state->batch.reset();
    state->pool.reset();  // the last user of a private pool joins its threads
    Py_END_ALLOW_THREADS
  }
}

void crc_files_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<CrcFilesObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  release_batch(self);
  delete self->state;
  Py_XDECREF(self->encoded);
  Py_XDECREF(self->shown);
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* crc_files_next(PyObject* object) {
  auto* self = reinterpret_cast<CrcFilesObject*>(object);
  CrcFilesState& state = *self->state;
  if (self->position >= static_cast<Py_ssize_t>(state.names.size())) {
    return nullptr;
  }
  const std::size_t index = static_cast<std::size_t>(self->position);
  Outcome outcome;
  if (state.batch) {
    if (!take_next(*state.pool, *state.batch, outcome)) {
      return nullptr;
    }
  } else {
    // Without a pool every file is computed at its turn.
    outcome.kind = Outcome::Kind::Deferred;
  }
  ++self->position;
  if (outcome.kind == Outcome::Kind::Deferred &&
      !compute_one(state.directory, state.names[index], state.open_flags, state.bufsize,
                   std::max(1u, state.workers), outcome)) {
    return nullptr;
  }
  return outcome_object(outcome, PyTuple_GET_ITEM(self->shown, self->position - 1), true,
                        state.with_status);
}

PyObject* crc_files_close(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<CrcFilesObject*>(object);
  release_batch(self);
  self->position = static_cast<Py_ssize_t>(self->state->names.size());
  Py_RETURN_NONE;
}

PyMethodDef crc_files_methods[] = {
    {"close", crc_files_close, METH_NOARGS, "Stop the work ahead; the iterator is then exhausted."},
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

// The paths as a tuple of the objects errors name (shown) and one of bytes
// as the kernel takes them (encoded; the same tuple when every path is
// bytes already), and pointers to those bytes.
bool convert_paths(PyObject* paths, std::vector<const char*>& names, PyObject** encoded,
                   PyObject** shown) {
  PyObject* items = PySequence_Tuple(paths);
  if (items == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_SetString(PyExc_TypeError, "paths must be an iterable");
    }
    return false;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(items);
  bool all_bytes = true;
  for (Py_ssize_t i = 0; all_bytes && i < count; ++i) {
    all_bytes = PyBytes_CheckExact(PyTuple_GET_ITEM(items, i));
  }
  PyObject* bytes = all_bytes ? Py_NewRef(items) : PyTuple_New(count);
  bool ok = bytes != nullptr;
  names.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; ok && i < count; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items, i);
    if (!all_bytes) {
      PathArg path;
      ok = convert_path(item, path);
      if (!ok) {
        break;
      }
      Py_DECREF(path.shown);
      PyObject* converted = PyBytes_FromStringAndSize(path.bytes.data(),
                                                      static_cast<Py_ssize_t>(path.bytes.size()));
      ok = converted != nullptr;
      if (!ok) {
        break;
      }
      PyTuple_SET_ITEM(bytes, i, converted);
      item = converted;
    } else if (std::memchr(PyBytes_AS_STRING(item), '\0',
                           static_cast<std::size_t>(PyBytes_GET_SIZE(item))) != nullptr) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      ok = false;
      break;
    }
    names.push_back(PyBytes_AS_STRING(item));
  }
  if (!ok) {
    Py_XDECREF(bytes);
    Py_DECREF(items);
    return false;
  }
  *encoded = bytes;
  *shown = items;
  return true;
}

// A new iterator over the CRCs of paths; on the pool when one is given and
// there are at least min_batch paths, else each computed at its turn.
PyObject* new_crc_files(PyObject* paths_object, std::size_t bufsize, unsigned workers,
                        int directory, int open_flags, bool with_status, PyObject* defer_object,
                        std::shared_ptr<CrcPool> pool, std::size_t min_batch,
                        DeviceOrders* known_orders, const dev_t* device) {
  std::unique_ptr<CrcFilesState> state(new CrcFilesState);
  state->bufsize = bufsize;
  state->workers = workers;
  state->with_status = with_status;
  state->open_flags = open_flags;
  std::set<vesk_crc::FileId> deferred;
  PyObject* encoded = nullptr;
  PyObject* shown = nullptr;
  if (!convert_defer(defer_object, deferred) ||
      !convert_paths(paths_object, state->names, &encoded, &shown)) {
    return nullptr;
  }
  auto* self = PyObject_New(CrcFilesObject, reinterpret_cast<PyTypeObject*>(crc_files_type));
  if (self == nullptr) {
    Py_DECREF(encoded);
    Py_DECREF(shown);
    return nullptr;
  }
  self->encoded = encoded;
  self->shown = shown;
  self->position = 0;
  self->state = state.release();
  vesk_crc::FileDescriptor copy = directory_copy(directory);
  if (directory != AT_FDCWD && copy.Get() < 0) {
    Py_DECREF(self);
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  if (pool && self->state->names.size() >= min_batch) {
    try {
      const vesk_crc::ReadOrder order =
          read_order(directory, self->state->names.front(), known_orders, device);
      self->state->directory = copy.Get();
      self->state->batch = pool->add(self->state->names, std::move(copy), open_flags,
                                     std::move(deferred), order);
      self->state->pool = std::move(pool);
    } catch (const std::exception& error) {
      Py_DECREF(self);
      PyErr_Format(PyExc_RuntimeError, "cannot start the CRC threads: %s", error.what());
      return nullptr;
    }
  } else {
    self->state->directory = copy.Get() >= 0 ? copy.Get() : AT_FDCWD;
    self->state->own_directory = std::move(copy);
  }
  return reinterpret_cast<PyObject*>(self);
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

// ---- list_directory: the names of a directory open as a descriptor ----

// Room for the records of one read of a directory.
constexpr std::size_t kDirectoryReadSize = 32768;

// Whether a directory record names an entry that is a regular file itself
// (not a link); a file system that gives no type is asked by a status call.
bool regular_entry(int directory, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) {
    return type == DT_REG;
  }
  struct stat st {};
  return ::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Adds the entries of one read of records to names and marks; false with
// an exception set when memory ran out.
bool add_records(int directory, const char* records, std::size_t length, PyObject* names,
                 PyObject* marks) {
  std::size_t offset = 0;
  while (offset + offsetof(struct dirent64, d_name) < length) {
    const auto* record = reinterpret_cast<const struct dirent64*>(records + offset);
    offset += record->d_reclen;
    const char* name = record->d_name;
    if (record->d_reclen == 0) {
      break;
    }
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    PyObject* item = PyBytes_FromString(name);
    if (item == nullptr || PyList_Append(names, item) < 0) {
      Py_XDECREF(item);
      return false;
    }
    Py_DECREF(item);
    const char mark = regular_entry(directory, name, record->d_type) ? 1 : 0;
    const Py_ssize_t size = PyByteArray_GET_SIZE(marks);
    if (PyByteArray_Resize(marks, size + 1) < 0) {
      return false;
    }
    PyByteArray_AS_STRING(marks)[size] = mark;
  }
  return true;
}

// list_directory(fd, *, rewind=True) -> (names, regular): every name of
// the directory but "." and "..", as bytes in the order of the file system,
// read from its start; regular[i] is 1 when names[i] is a regular file
// itself, else 0. Two or three system calls for a small directory, where a
// listing through the standard library takes eight; one less with
// rewind=False, for a descriptor just opened, which stands at the start.
PyObject* list_directory(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fd", "rewind", nullptr};
  int directory = -1;
  int rewind = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|$p:list_directory", const_cast<char**>(keywords),
                                   &directory, &rewind)) {
    return nullptr;
  }
  if (rewind != 0 && ::lseek(directory, 0, SEEK_SET) < 0) {
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  PyObject* names = PyList_New(0);
  PyObject* marks = PyByteArray_FromStringAndSize(nullptr, 0);
  std::unique_ptr<char[]> records(new (std::nothrow) char[kDirectoryReadSize]);
  bool ok = names != nullptr && marks != nullptr;
  if (ok && records == nullptr) {
    PyErr_NoMemory();
    ok = false;
  }
  while (ok) {
    ssize_t length;
    Py_BEGIN_ALLOW_THREADS
    length = ::getdents64(directory, records.get(), kDirectoryReadSize);
    Py_END_ALLOW_THREADS
    if (length < 0 && errno == EINTR) {
      ok = PyErr_CheckSignals() == 0;
      continue;
    }
    if (length < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      ok = false;
    } else if (length == 0) {
      break;
    } else {
      ok = add_records(directory, records.get(), static_cast<std::size_t>(length), names, marks);
    }
  }
  if (!ok) {
    Py_XDECREF(names);
    Py_XDECREF(marks);
    return nullptr;
  }
  PyObject* result = PyTuple_Pack(2, names, marks);
  Py_DECREF(names);
  Py_DECREF(marks);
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

// ---- the Pool type: one pool of threads for a whole run ----

struct PoolObject {
  PyObject_HEAD
  std::shared_ptr<CrcPool>* pool;
  DeviceOrders* known_orders;
  std::size_t bufsize;
  unsigned workers;
};

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"bufsize", "workers", nullptr};
  Py_ssize_t bufsize = kDefaultBufsize;
  PyObject* workers_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n$O:Pool", const_cast<char**>(keywords), &bufsize,
                                   &workers_object) ||
      !convert_bufsize(bufsize)) {
    return nullptr;
  }
  const unsigned workers = worker_count(workers_object);
  if (workers == static_cast<unsigned>(-1)) {
    return nullptr;
  }
  auto* self = reinterpret_cast<PoolObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    return nullptr;
  }
  self->bufsize = static_cast<std::size_t>(bufsize);
  self->workers = workers;
  self->pool = workers > 0 ? new std::shared_ptr<CrcPool>(new_pool(self->bufsize, workers))
                           : new std::shared_ptr<CrcPool>();
  self->known_orders = new DeviceOrders;
  return reinterpret_cast<PyObject*>(self);
}

void pool_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<PoolObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  if (self->pool != nullptr) {
    Py_BEGIN_ALLOW_THREADS
    delete self->pool;  // the last user joins the threads
    Py_END_ALLOW_THREADS
  }
  delete self->known_orders;
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* pool_crc_files(PyObject* object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<PoolObject*>(object);
  static const char* keywords[] = {"paths", "dir_fd", "follow_symlinks", "status", "device", nullptr};
  PyObject* paths_object = nullptr;
  int directory = AT_FDCWD;
  int follow = 1;
  int with_status = 0;
  PyObject* device_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O&ppO:crc_files", const_cast<char**>(keywords),
                                   &paths_object, convert_directory, &directory, &follow,
                                   &with_status, &device_object)) {
    return nullptr;
  }
  // The device of dir_fd's directory, when the caller has its status
  // already: the read order is then chosen without a status call.
  dev_t device = 0;
  if (device_object != Py_None) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(device_object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      return nullptr;
    }
    device = static_cast<dev_t>(value);
  }
  return new_crc_files(paths_object, self->bufsize, self->workers, directory, follow ? 0 : O_NOFOLLOW,
                       with_status != 0, nullptr, *self->pool, 1, self->known_orders,
                       device_object != Py_None ? &device : nullptr);
}

PyObject* pool_in_flight(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<PoolObject*>(object);
  if (!*self->pool) {
    return PyList_New(0);
  }
  return in_flight_list(**self->pool);
}

PyMethodDef pool_methods[] = {
    {"crc_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pool_crc_files)),
     METH_VARARGS | METH_KEYWORDS,
     "crc_files(paths, *, dir_fd=None, follow_symlinks=True, status=False, device=None) -> iterator\\n\\n"
     "As the module's crc_files, on this pool's threads: the files of every\\n"
     "iterator are started in the order the iterators were made, so the\\n"
     "threads work ahead into the next list while the first one's outcomes\\n"
     "are taken. Paths are taken relative to dir_fd when it is given; device,\\n"
     "the st_dev of dir_fd's directory when the caller knows it, spares the\\n"
     "status call that chooses the order of the reads."},
    {"in_flight", pool_in_flight, METH_NOARGS,
     "in_flight() -> list\n\n"
     "(name, bytes done, size) of each large file being read now, oldest\n"
     "first; always empty for a pool made while no ticker was set."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pool_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pool_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pool_dealloc)},
    {Py_tp_methods, pool_methods},
    {Py_tp_doc, const_cast<char*>(
        "Pool(bufsize=131072, *, workers=None): threads that compute CRCs ahead\\n"
        "for every list of files given to its crc_files, started with the first.")},
    {0, nullptr},
};

PyType_Spec pool_spec = {
    "vesk_crc.Pool", sizeof(PoolObject), 0, Py_TPFLAGS_DEFAULT, pool_slots,
};

PyObject* pool_type = nullptr;

PyObject* set_ticker(PyObject*, PyObject* callable) {
  if (callable != Py_None && !PyCallable_Check(callable)) {
    PyErr_SetString(PyExc_TypeError, "the ticker must be callable or None");
    return nullptr;
  }
  Py_XSETREF(ticker, callable == Py_None ? nullptr : Py_NewRef(callable));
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
    {"syncfs", sync_file_system, METH_O,
     "syncfs(fd)\n\n"
     "Write everything the file system of the open file fd holds in memory to\n"
     "its storage and wait until it is there. Raises OSError (a write that\n"
     "failed since fd was opened, a descriptor that is not open)."},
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
  if (pool_type == nullptr) {
    pool_type = PyType_FromSpec(&pool_spec);
  }
  if (crc_files_type == nullptr || PyModule_AddObjectRef(module, "CrcFiles", crc_files_type) < 0 ||
      pool_type == nullptr || PyModule_AddObjectRef(module, "Pool", pool_type) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
