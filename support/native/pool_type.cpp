// The Pool type of the vesk_crc module: one pool of threads for a whole run,
// whose crc_files makes the iterators that its threads work ahead for.
#include "python_glue.h"

#include <utility>

#include <fcntl.h>

namespace vesk_crc_python {

namespace {

// dir_fd: a directory's descriptor, or None for the current directory.
int convert_directory(PyObject* object, void* out) {
  // Runs as an O& converter of the argument parser: 1 means out was written, 0 that an exception
  // is set. AT_FDCWD is negative, so no descriptor accepted below can be mistaken for it.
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

// tp_alloc hands out zeroed memory and runs no C++ constructors, so the C++ members sit behind
// pointers that pool_new fills and pool_dealloc deletes.
struct PoolObject {
  PyObject_HEAD
  std::shared_ptr<CrcPool>* pool;
  // One map for all crc_files calls of this object, lent to them as a bare pointer.
  DeviceOrders* known_orders;
  std::size_t bufsize;
  unsigned workers;
};

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"bufsize", "workers", nullptr};
  Py_ssize_t bufsize = kDefaultBufsize;
  PyObject* workers_object = nullptr;
  // workers is keyword-only. The block size is checked only once parsing has succeeded, so a
  // failed parse keeps its own exception.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n$O:Pool", const_cast<char**>(keywords), &bufsize,
                                   &workers_object) ||
      !convert_bufsize(bufsize)) {
    return nullptr;
  }
  const unsigned workers = worker_count(workers_object);
  // Only the error value stops here. workers=0 goes on, and workers=100 arrives as 64.
  if (workers == static_cast<unsigned>(-1)) {
    return nullptr;
  }
  auto* self = reinterpret_cast<PoolObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    return nullptr;
  }
  self->bufsize = static_cast<std::size_t>(bufsize);
  self->workers = workers;
  // The holder is allocated even for zero workers, with an empty shared_ptr inside, so the other
  // methods can dereference self->pool and need to test only what it holds.
  self->pool = workers > 0 ? new std::shared_ptr<CrcPool>(new_pool(self->bufsize, workers))
                           : new std::shared_ptr<CrcPool>();
  self->known_orders = new DeviceOrders;
  return reinterpret_cast<PyObject*>(self);
}

void pool_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<PoolObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  // The interpreter lock is given up because joining may take as long as a read in progress. While
  // another holder shares the pool, this drops only this object's share.
  if (self->pool != nullptr) {
    Py_BEGIN_ALLOW_THREADS
    delete self->pool;  // the last user joins the threads
    Py_END_ALLOW_THREADS
  }
  delete self->known_orders;
  type->tp_free(object);
  // An instance of a heap type owns a reference to its type. The type was read from the object
  // beforehand, since tp_free leaves nothing to read.
  Py_DECREF(type);
}

PyObject* pool_crc_files(PyObject* object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<PoolObject*>(object);
  static const char* keywords[] = {"paths", "dir_fd", "follow_symlinks", "status", "device", "defer",
                                   "take_dir_fd", nullptr};
  PyObject* paths_object = nullptr;
  int directory = AT_FDCWD;
  int follow = 1;
  int with_status = 0;
  PyObject* device_object = Py_None;
  PyObject* defer_object = nullptr;
  int take = 0;
  // O& takes two of the arguments, the converter and its target. The objects stored by O are
  // borrowed from the call, and defer_object stays null when defer is omitted.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O&ppOOp:crc_files",
                                   const_cast<char**>(keywords), &paths_object, convert_directory,
                                   &directory, &follow, &with_status, &device_object, &defer_object,
                                   &take)) {
    return nullptr;
  }
  // Taken over from here, whatever the call returns: closed with the
  // iterator, or now when the call fails.
  vesk_crc::FileDescriptor taken(take != 0 && directory != AT_FDCWD ? directory : -1);
  // The device of dir_fd's directory, when the caller has its status
  // already: the read order is then chosen without a status call.
  dev_t device = 0;
  if (device_object != Py_None) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(device_object);
    // The largest unsigned value is also a possible argument: device=2**64-1 gives it with no
    // exception set and goes on, while a negative or non-integer device stops here.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      return nullptr;
    }
    device = static_cast<dev_t>(value);
  }
  // The pool is passed as a copy of the shared_ptr, so it can outlive this object. directory is a
  // plain number that moving taken leaves intact, and device points to a local, valid only during
  // this call.
  return new_crc_files(paths_object, self->bufsize, self->workers, directory, std::move(taken),
                       follow ? 0 : O_NOFOLLOW, with_status != 0, defer_object, *self->pool,
                       self->known_orders, device_object != Py_None ? &device : nullptr);
}

PyObject* pool_in_flight(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<PoolObject*>(object);
  // A pool of no workers has an empty pointer here, and in_flight_list needs a real pool to refer
  // to.
  if (!*self->pool) {
    return PyList_New(0);
  }
  return in_flight_list(**self->pool);
}

// pool_crc_files takes three arguments, one more than PyCFunction; METH_KEYWORDS makes the
// interpreter call it that way, so cast and flags must change together.
PyMethodDef pool_methods[] = {
    {"crc_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pool_crc_files)),
     METH_VARARGS | METH_KEYWORDS,
     "crc_files(paths, *, dir_fd=None, follow_symlinks=True, status=False, device=None, defer=(),\n"
     "          take_dir_fd=False)\n"
     "    -> iterator\n\n"
     "Yields for each path, in order, its CRC-32 or the OSError instance that\n"
     "crc_file would raise, computed ahead by this pool's threads (a pool of no\n"
     "workers computes each file when asked): the files of every iterator are\n"
     "started in the order the iterators were made, so the threads work ahead\n"
     "into the next list while the first one's outcomes are taken. Paths are\n"
     "taken relative to dir_fd when it is given; device, the st_dev of dir_fd's\n"
     "directory when the caller knows it, spares the status call that chooses\n"
     "the order of the reads. With status, a CRC comes as (crc, st_size, mtime\n"
     "in whole seconds, st_dev, st_ino), the open file's status taken before it\n"
     "was read. Files whose (st_dev, st_ino) is in defer are read only when\n"
     "their turn comes. Files on a rotational disk are read one at a time, in\n"
     "order. The iterator reads through a copy of dir_fd of its own, or, with\n"
     "take_dir_fd, through dir_fd itself, which it then owns from the call on:\n"
     "open until the iterator is closed or freed and closed then, or closed at\n"
     "once when the call fails."},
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
        "Pool(bufsize=131072, *, workers=None): threads that compute CRCs ahead\n"
        "for every list of files given to its crc_files, started with the first:\n"
        "`workers` of them (default: the CPUs this process may use; 0 computes\n"
        "each file when asked), reading in blocks of bufsize bytes.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass Pool, so instances have exactly this
// size and layout.
PyType_Spec pool_spec = {
    "vesk_crc.Pool", sizeof(PoolObject), 0, Py_TPFLAGS_DEFAULT, pool_slots,
};

PyObject* pool_type_object = nullptr;

}  // namespace

// Returns a borrowed reference: the static pointer keeps the type alive, and a caller that stores
// it takes its own. After a failure the pointer is still null, so the next call tries again.
PyObject* pool_type() {
  if (pool_type_object == nullptr) {
    pool_type_object = PyType_FromSpec(&pool_spec);
  }
  return pool_type_object;
}

}  // namespace vesk_crc_python
