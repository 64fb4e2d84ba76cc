// The CrcFiles iterator of the vesk_crc module: a Pool's crc_files hands
// out, in list order, the outcome of each file its pool reads ahead (or,
// without workers, computes at its turn).
#include "python_glue.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "device_probe.h"

namespace vesk_crc_python {

namespace {

// The read order for files in the directory (or beside the first path).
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
    state->pool.reset();  // the last user of the pool (its Pool may be gone) joins its threads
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
  // Nothing is read any more: the directory goes now, not when the
  // iterator is freed (a caller that handed it over counts on that).
  self->state->own_directory = vesk_crc::FileDescriptor();
  self->state->directory = AT_FDCWD;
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

PyObject* crc_files_type_object = nullptr;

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

}  // namespace

PyObject* crc_files_type() {
  if (crc_files_type_object == nullptr) {
    crc_files_type_object = PyType_FromSpec(&crc_files_spec);
  }
  return crc_files_type_object;
}

PyObject* new_crc_files(PyObject* paths_object, std::size_t bufsize, unsigned workers,
                        int directory, vesk_crc::FileDescriptor taken, int open_flags,
                        bool with_status, PyObject* defer_object,
                        std::shared_ptr<CrcPool> pool, DeviceOrders* known_orders,
                        const dev_t* device) {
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
  auto* self = PyObject_New(CrcFilesObject, reinterpret_cast<PyTypeObject*>(crc_files_type_object));
  if (self == nullptr) {
    Py_DECREF(encoded);
    Py_DECREF(shown);
    return nullptr;
  }
  self->encoded = encoded;
  self->shown = shown;
  self->position = 0;
  self->state = state.release();
  vesk_crc::FileDescriptor copy = taken.IsOpen() ? std::move(taken) : directory_copy(directory);
  if (directory != AT_FDCWD && copy.Get() < 0) {
    Py_DECREF(self);
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  if (pool && !self->state->names.empty()) {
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

}  // namespace vesk_crc_python
