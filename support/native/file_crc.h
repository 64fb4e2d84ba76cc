// One file's CRC-32, for the engine behind the vesk_crc extension module
// (plain C++, no interpreter): a regular file opened, read in blocks into a
// reused buffer with the CRC carried from block to block, and told apart
// when it was cut short while it was read.
//
// Files are read with pread, never mapped: on the machines measured, the
// first touch of each mapped page cost more than the copy it saves, and the
// mapped pages would count against the process's resident memory. Mapped
// in windows of 16 to 64 MiB populated at once (few maps, unmaps and
// faults: where the page cache holds large pages, little system time) the
// CRC still took about twice the processor time of pread's copy and the
// CRC of the block it leaves in the processor's cache, and the windows
// added up to 128 MiB to the resident set (bench/read_methods.cpp --turns
// shows both).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_descriptor.h"

namespace vesk_crc {

// What a file's status said when it was opened, before it was read: what a
// caller would otherwise have to ask the system for again.
struct FileStatus {
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;  // whole seconds, rounded down
  dev_t dev = 0;
  ino_t ino = 0;
};

FileStatus status_of(const struct stat& st);

// What became of one file.
struct Outcome {
  enum class Kind {
    Done,        // crc holds the file's CRC-32
    Failed,      // error holds the errno of the failed open or read
    NotRegular,  // a directory, FIFO, socket or device: never read
    NoMemory,    // the block buffer could not be allocated
    Deferred,    // left for the caller to compute at its turn
    Shrank,      // the file was cut short while it was read
  };
  Kind kind = Kind::Done;
  std::uint32_t crc = 0;
  int error = 0;
  FileStatus status;  // kind Done: the open file's status
};

// A pool shares a large file among its workers in chunks (crc_pool.h), each
// of this length when the block is smaller: a chunk is read in blocks of
// the caller's size, so the block stays the unit of every read. The
// workers' reads are then at most a chunk or so apart, within the kernel's
// read-ahead window even on a disk with the smallest usual one (128 KiB,
// doubled for sequential reading): larger chunks made the reads of such a
// disk more and smaller than those of one reader alone. A file longer than
// a chunk is read with the advice to read ahead (crc_whole), even whole by
// one reader.
constexpr std::uint64_t kChunkLength = 256u << 10;

// Every descriptor the engine opens is held by the common owner type.
using vesk::FileDescriptor;

// The reused block buffer of one reader; memory is reserved on first use
// and only the pages a read touches become resident.
class BlockBuffer {
 public:
  explicit BlockBuffer(std::size_t size) : size_(size) {}
  // False when the memory cannot be had.
  bool ready();
  unsigned char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<unsigned char[]> data_;
};

// Opens name, relative to the directory open as directory (or AT_FDCWD), for
// reading, with flags added to the open's own (O_NOFOLLOW). A FIFO must not
// hang the open, so it is opened non-blocking; anything but a regular file is
// then refused. Returns the outcome kind Done (file open, st filled), Failed
// or NotRegular.
Outcome open_regular_at(int directory, const char* name, int flags, FileDescriptor& fd,
                        struct stat& st);

// CRC of the bytes from offset on, read in blocks of the buffer's size.
// With to_end, reading stops at the file's end: a read that gives nothing,
// or a block shorter than asked for that reaches file_end (the size the
// file had when it was opened: no further read is needed to find the end);
// otherwise after length bytes or at the file's end. A block cut short
// anywhere else is followed by another read: a disk that fails after part
// of a block gives that part first and the error only to the next read,
// which must not be taken for the end. count receives the number of bytes
// read; each block's bytes are also added to done when given. Returns 0 or
// an errno (ECANCELED when stop was raised).
int crc_range(int fd, std::uint64_t offset, std::uint64_t length, bool to_end, std::uint64_t file_end,
              BlockBuffer& buffer, std::uint32_t& crc, std::uint64_t& count, const std::atomic<bool>& stop,
              std::atomic<std::uint64_t>* done = nullptr);

// Advises the kernel that fd is about to be read from start to end, so that
// it reads ahead in large requests.
void advise_sequential(int fd);

// After a read of fd that ended at end: ENODATA when the file is now
// shorter than expected_size (it was cut short while it was read), else 0.
// A file system whose sizes are only estimates (sysfs) keeps its size and
// so reads as before.
int shrink_error(int fd, std::uint64_t end, std::uint64_t expected_size);

// CRC of one open regular file in the calling thread, read into buffer; st
// is the file's status from its opening, handed on with the CRC. The bytes
// read are added to done when given.
Outcome crc_whole(int fd, const struct stat& st, BlockBuffer& buffer, const std::atomic<bool>& stop,
                  std::atomic<std::uint64_t>* done = nullptr);

}  // namespace vesk_crc
