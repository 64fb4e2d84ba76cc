// What the files of the vesk_crc module share: the argument conversions,
// the outcomes as Python values, the ticker, the waits for a pool and the
// file computed at its caller's turn (python_glue.cpp); the CrcFiles
// iterator (crc_files_iterator.cpp), the Pool type (pool_type.cpp) and
// list_directory and identity (list_directory.cpp) that the module's table offers
// (vesk_crc_module.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <sys/types.h>

#include "crc_pool.h"

namespace vesk_crc_python {

using vesk_crc::Batch;
using vesk_crc::CrcPool;
using vesk_crc::Outcome;

constexpr Py_ssize_t kDefaultBufsize = 131072;

// ---- python_glue.cpp ----

// A path as the kernel takes it, and the object that error messages name.
struct PathArg {
  std::string bytes;
  PyObject* shown = nullptr;  // new reference
};

// Converts a path argument (str, bytes or os.PathLike); false with an
// exception set.
bool convert_path(PyObject* object, PathArg& out);

// False with ValueError set for a block size below 1.
bool convert_bufsize(Py_ssize_t bufsize);

// The worker count of a workers argument (None: the CPUs this process may
// use); (unsigned)-1 with an exception set when it is no count.
unsigned worker_count(PyObject* workers);

// A descriptor of the same directory for a batch to keep; empty for AT_FDCWD.
vesk_crc::FileDescriptor directory_copy(int directory);

// A new pool of `workers` threads reading in blocks of bufsize. It follows
// its large files only when someone may ask (a ticker is set).
std::shared_ptr<CrcPool> new_pool(std::size_t bufsize, unsigned workers);

// New reference: a list of (name, bytes done, size) of the files being read.
PyObject* in_flight_list(CrcPool& pool);

// Waits for the batch's next outcome, letting Ctrl-C through (and the
// ticker tick) between waits. False with an exception set when a signal
// handler or the ticker raised.
bool take_next(CrcPool& pool, Batch& batch, Outcome& out);

// Computes one file at the caller's turn: small files in this thread, large
// ones on worker threads (split over the CPUs when there are several) while
// this one waits and lets Ctrl-C through. False with an exception set when
// interrupted.
bool compute_one(int directory, const char* path, int open_flags, std::size_t bufsize,
                 unsigned workers, Outcome& out);

// New reference to the value an outcome stands for: an int (or with_status
// the CRC and status tuple), an OSError instance when as_value, else nullptr
// with the exception raised.
PyObject* outcome_object(const Outcome& outcome, PyObject* shown, bool as_value,
                         bool with_status = false);

// set_ticker(callable or None): the module's function.
PyObject* set_ticker(PyObject*, PyObject* callable);

// ---- crc_files_iterator.cpp ----

// What each device asks for, learnt once per pool: asking the kernel
// costs several system calls, more than a directory of small files takes.
using DeviceOrders = std::map<dev_t, vesk_crc::ReadOrder>;

// The CrcFiles type, made on the first call; null with an exception set
// when it cannot be made.
PyObject* crc_files_type();

// A new iterator over the CRCs of paths; on the pool when one is given,
// else each computed at its turn. known_orders caches the read order of
// each device; device is the directory's device when the caller knows it.
// taken: directory itself, when the caller hands it over; otherwise (not
// open) the iterator makes a copy of its own.
PyObject* new_crc_files(PyObject* paths_object, std::size_t bufsize, unsigned workers,
                        int directory, vesk_crc::FileDescriptor taken, int open_flags,
                        bool with_status, PyObject* defer_object,
                        std::shared_ptr<CrcPool> pool, DeviceOrders* known_orders,
                        const dev_t* device);

// ---- pool_type.cpp ----

// The Pool type, made on the first call; null with an exception set when it
// cannot be made.
PyObject* pool_type();

// ---- list_directory.cpp ----

// list_directory(fd, *, rewind=True): the module's function.
PyObject* list_directory(PyObject*, PyObject* args, PyObject* kwargs);

// identity(target): the module's function.
PyObject* identity(PyObject*, PyObject* target);

}  // namespace vesk_crc_python
