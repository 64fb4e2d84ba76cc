// The Python side that the vesk_crc module's functions and types share
// (python_glue.h): argument conversions, outcomes as Python values, the
// ticker, the waits for a pool that let Ctrl-C through, and one file
// computed at its caller's turn.
#include "python_glue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "device_probe.h"

namespace vesk_crc_python {

namespace {

// How long a wait for the pool lasts before pending signals (Ctrl-C) are
// looked at again.
constexpr std::chrono::milliseconds kSignalPoll{100};
// An explicit worker count above this is taken as this; the default is the
// number of CPUs the process may use.
constexpr long kMostWorkers = 64;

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

}  // namespace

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

vesk_crc::FileDescriptor directory_copy(int directory) {
  if (directory == AT_FDCWD) {
    return vesk_crc::FileDescriptor();
  }
  return vesk_crc::FileDescriptor(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
}

std::shared_ptr<CrcPool> new_pool(std::size_t bufsize, unsigned workers) {
  auto pool = std::make_shared<CrcPool>(bufsize, workers);
  if (ticker != nullptr) {
    pool->track_progress();
  }
  return pool;
}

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

PyObject* outcome_object(const Outcome& outcome, PyObject* shown, bool as_value,
                         bool with_status) {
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

PyObject* set_ticker(PyObject*, PyObject* callable) {
  if (callable != Py_None && !PyCallable_Check(callable)) {
    PyErr_SetString(PyExc_TypeError, "the ticker must be callable or None");
    return nullptr;
  }
  Py_XSETREF(ticker, callable == Py_None ? nullptr : Py_NewRef(callable));
  Py_RETURN_NONE;
}

}  // namespace vesk_crc_python
