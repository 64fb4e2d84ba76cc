// Linux implementation of platform.h: the directories the private folder is
// made in (trusted, locked, swept when abandoned) and the entries made in it.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "error_text.h"
#include "platform_posix.h"

namespace vesk {
namespace {

// Whether a directory's status lets nobody but root and the user change its
// entries: owned by one of them, and writable by nobody else unless sticky
// (then others may remove only their own entries).
bool OnlyOwnerMayChange(const struct stat& info, std::string& error) {
  if (!S_ISDIR(info.st_mode)) {
    error = "not a directory";
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    error = "belongs to another user";
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    error = "others may write to it";
    return false;
  }
  return true;
}

}  // namespace

std::optional<TrustedDirectory> OpenTrustedDirectory(const std::string& path, std::string& error) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = SystemError();
    return std::nullopt;
  }
  const std::string canonical = resolved;
  std::free(resolved);
  // From the root down, each step relative to the handle of the one above
  // and never through a link: what is checked is what is opened.
  FileDescriptor current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t end = 1;  // of the part of the path checked so far
  for (;;) {
    struct stat info {};
    if (!current.IsOpen() || fstat(current.Get(), &info) != 0) {
      error = SystemError();
      return std::nullopt;
    }
    std::string reason;
    if (!OnlyOwnerMayChange(info, reason)) {
      error = canonical.substr(0, end) + ": " + reason;
      return std::nullopt;
    }
    if (end >= canonical.size()) break;
    const std::size_t start = canonical[end] == '/' ? end + 1 : end;
    end = std::min(canonical.find('/', start), canonical.size());
    const std::string component = canonical.substr(start, end - start);
    current = FileDescriptor(openat(current.Get(), component.c_str(),
                                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  // The last one again, openable for listing and for creating entries.
  FileDescriptor handle(
      AboveStandardStreams(openat(current.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!handle.IsOpen()) {
    error = SystemError();
    return std::nullopt;
  }
  return TrustedDirectory{std::move(handle), WithTrailingSlash(canonical)};
}

bool MayCreateIn(int directory, std::string& error) {
  if (faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) == 0) return true;
  error = SystemError();
  return false;
}

bool AllowsExecution(int directory) {
  struct statvfs info {};
  return fstatvfs(directory, &info) == 0 && (info.f_flag & ST_NOEXEC) == 0;
}

namespace {

std::string RandomHex(std::size_t digits) {
  static const char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes((digits + 1) / 2);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No randomness to be had: a name that still differs from run to run;
      // the exclusive creation keeps it safe.
      const auto fallback = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
                            static_cast<std::uint64_t>(time(nullptr));
      for (std::size_t i = have; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(fallback >> (8 * (i % 8)));
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text.substr(0, digits);
}

// Whether `name` in `base` is still the directory open as `handle`.
bool StillInPlace(int base, const std::string& name, int handle) {
  struct stat open {}, named {};
  return fstat(handle, &open) == 0 && open.st_nlink > 0 &&
         fstatat(base, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

std::optional<LockedDirectory> MakeLockedDirectory(int base, const std::string& prefix, std::size_t digits,
                                                   std::string& error) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = prefix + RandomHex(digits);
    if (mkdirat(base, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      error = SystemError();
      return std::nullopt;
    }
    FileDescriptor handle(AboveStandardStreams(
        openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!handle.IsOpen()) {
      // A later run's sweep took the new, unlocked directory for an
      // abandoned one and removed it before it could be opened: make another.
      if (errno == ENOENT) continue;
      error = SystemError();
      unlinkat(base, name.c_str(), AT_REMOVEDIR);
      return std::nullopt;
    }
    // Between the creation and the lock a later run's sweep may have taken
    // the new, unlocked directory for an abandoned one: then it holds the
    // lock now, or has removed the directory. Either way, make another. A
    // file system without locks leaves the directory unlocked, which only
    // means no sweep will ever remove it.
    if (flock(handle.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    if (!StillInPlace(base, name, handle.Get())) continue;
    return LockedDirectory{std::move(handle), name};
  }
  error = "no unused name found";
  return std::nullopt;
}

std::vector<std::string> DirectoryNames(int directory) {
  std::vector<std::string> names;
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* stream = fdopendir(listing);
  if (stream == nullptr) {
    close(listing);
    return names;
  }
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

namespace {

// Removes everything inside the open directory, never following a link,
// at most `depth` levels down.
void RemoveContents(int directory, int depth) {
  for (const std::string& name : DirectoryNames(directory)) {
    if (unlinkat(directory, name.c_str(), 0) == 0 || errno != EISDIR || depth == 0) continue;
    FileDescriptor inner(
        openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.IsOpen()) continue;
    RemoveContents(inner.Get(), depth - 1);
    unlinkat(directory, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool RemoveIfAbandoned(int base, const std::string& name) {
  FileDescriptor handle(
      openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!handle.IsOpen() || fstat(handle.Get(), &info) != 0 || info.st_uid != geteuid()) return false;
  // Its run holds the lock for as long as it lives.
  if (flock(handle.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  constexpr int kMostDepth = 16;
  RemoveContents(handle.Get(), kMostDepth);
  return unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0;
}

FileDescriptor CreateNewFileAt(int directory, const std::string& name, std::string& error,
                               bool& alreadyExists) {
  const int fd = openat(directory, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  alreadyExists = fd < 0 && errno == EEXIST;
  if (fd < 0) error = SystemError();
  return FileDescriptor(fd);
}

bool MakeDirectoryAt(int directory, const std::string& name, std::string& error) {
  if (mkdirat(directory, name.c_str(), 0700) == 0) return true;
  error = SystemError();
  return false;
}

bool MakeLinkAt(int directory, const std::string& name, const std::string& target,
                std::string& error) {
  if (symlinkat(target.c_str(), directory, name.c_str()) == 0) return true;
  error = SystemError();
  return false;
}

void RemoveFileAt(int directory, const char* name) noexcept { unlinkat(directory, name, 0); }

void RemoveDirectoryAt(int directory, const char* name) noexcept {
  unlinkat(directory, name, AT_REMOVEDIR);
}

}  // namespace vesk
