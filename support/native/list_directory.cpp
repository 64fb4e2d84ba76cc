// list_directory of the vesk_crc module: the names of a directory open as a
// descriptor, and which of them are regular files, in a few system calls;
// and identity, what a walk asks of a directory's status, without the
// interpreter's whole status record.
#include "python_glue.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk_crc_python {

namespace {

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

}  // namespace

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

// identity(target) -> (st_mode, st_dev, st_ino): of the open file target
// (an int), or of the path target (bytes) itself, never what a link leads
// to. An os.stat_result makes more than a dozen objects (times as floats
// and as nanoseconds) that a walk, asking these three of every directory
// it enters, never looks at.
PyObject* identity(PyObject*, PyObject* target) {
  struct stat st {};
  int result;
  if (PyLong_Check(target)) {
    const int fd = PyObject_AsFileDescriptor(target);
    if (fd < 0) {
      return nullptr;
    }
    result = ::fstat(fd, &st);
  } else if (PyBytes_Check(target)) {
    const char* path = PyBytes_AS_STRING(target);
    if (std::strlen(path) != static_cast<std::size_t>(PyBytes_GET_SIZE(target))) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      return nullptr;
    }
    result = ::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW);
  } else {
    PyErr_SetString(PyExc_TypeError, "identity() takes a descriptor or a path as bytes");
    return nullptr;
  }
  if (result != 0) {
    return PyBytes_Check(target) ? PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target)
                                 : PyErr_SetFromErrno(PyExc_OSError);
  }
  return Py_BuildValue("(IKK)", static_cast<unsigned>(st.st_mode),
                       static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino));
}

}  // namespace vesk_crc_python
