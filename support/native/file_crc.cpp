// One file's CRC-32 (file_crc.h): opened, read in blocks, checked for being
// cut short.
#include "file_crc.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include <libdeflate.h>

namespace vesk_crc {

// Allocates on the first call and keeps the block for later ones, so it can be asked before each
// file. crc_range does not check the buffer, so this must have returned true before it runs.
bool BlockBuffer::ready() {
  if (!data_) {
    // Left uninitialised on purpose: zeroing would make a large block
    // resident even when only a small file is read into it.
    data_.reset(new (std::nothrow) unsigned char[size_]);
  }
  return static_cast<bool>(data_);
}

FileStatus status_of(const struct stat& st) {
  FileStatus status;
  status.size = static_cast<std::int64_t>(st.st_size);
  // tv_nsec is never negative, so the seconds are the time rounded down.
  status.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.dev = st.st_dev;
  status.ino = st.st_ino;
  return status;
}

Outcome open_regular_at(int directory, const char* name, int flags, FileDescriptor& fd,
                        struct stat& st) {
  Outcome out;
  int raw;
  do {
    raw = ::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    out.kind = Outcome::Kind::Failed;
    out.error = errno;
    return out;
  }
  // Owned from here on, so the descriptor is closed on each path that gives the file up.
  fd = FileDescriptor(raw);
  if (::fstat(fd.Get(), &st) != 0) {
    out.kind = Outcome::Kind::Failed;
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.kind = Outcome::Kind::NotRegular;
    out.error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  }
  // The kind is still Done unless a check above changed it; otherwise the caller's fd is left
  // empty.
  if (out.kind != Outcome::Kind::Done) {
    fd = FileDescriptor();
  }
  return out;
}

int crc_range(int fd, std::uint64_t offset, std::uint64_t length, bool to_end, std::uint64_t file_end,
              BlockBuffer& buffer, std::uint32_t& crc, std::uint64_t& count, const std::atomic<bool>& stop,
              std::atomic<std::uint64_t>* done) {
  count = 0;
  for (;;) {
    // With to_end, length is ignored. Otherwise the last block is trimmed: a length of 256 KiB
    // with a 100 KiB buffer asks for 100, 100 and 56 KiB, then want is 0.
    const std::size_t want = to_end
        ? buffer.size()
        : static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - count));
    if (want == 0) {
      return 0;
    }
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + count));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // Continues from the value the caller passed in, so crc must be set before the call; after an
    // error it covers only the first count bytes.
    crc = libdeflate_crc32(crc, buffer.data(), static_cast<std::size_t>(got));
    count += static_cast<std::uint64_t>(got);
    if (done != nullptr) {
      done->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    }
    // A 300 KiB file in 256 KiB blocks ends at its second read, 44 KiB long; one of 512 KiB needs
    // a third, which gives nothing.
    if (got == 0 || (to_end && static_cast<std::size_t>(got) < want && offset + count >= file_end)) {
      return 0;
    }
    // Looked at only after the end test, so a range already read to its end still returns 0.
    if (stop.load(std::memory_order_relaxed)) {
      return ECANCELED;
    }
  }
}

void advise_sequential(int fd) {
  // Only a hint: a file system that takes no advice is read all the same.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int shrink_error(int fd, std::uint64_t end, std::uint64_t expected_size) {
  struct stat now {};
  // A read that reached the expected size costs no fstat; a failed fstat counts as not shrunk.
  if (end >= expected_size || ::fstat(fd, &now) != 0 ||
      static_cast<std::uint64_t>(now.st_size) >= expected_size) {
    return 0;
  }
  return ENODATA;
}

Outcome crc_whole(int fd, const struct stat& st, BlockBuffer& buffer, const std::atomic<bool>& stop,
                  std::atomic<std::uint64_t>* done) {
  Outcome out;
  out.status = status_of(st);
  if (!buffer.ready()) {
    out.kind = Outcome::Kind::NoMemory;
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kChunkLength) {
    advise_sequential(fd);
  }
  std::uint64_t count = 0;
  int error = crc_range(fd, 0, 0, true, size, buffer, out.crc, count, stop, done);
  if (error != 0) {
    out.kind = Outcome::Kind::Failed;
  } else if ((error = shrink_error(fd, count, size)) != 0) {
    out.kind = Outcome::Kind::Shrank;
  }
  // A partial CRC is never handed out, while the status from the opening stays filled in.
  if (error != 0) {
    out.error = error;
    out.crc = 0;
  }
  return out;
}

}  // namespace vesk_crc
