// A read-only FUSE file system whose files fail to read past a given offset,
// as a disk with a bad sector does: the tests' source of real read errors.
//
//   failing_fs MOUNTPOINT NAME:SIZE:FAIL_AT [NAME:SIZE:FAIL_AT ...]
//
// Each file holds SIZE bytes of a fixed pattern (byte i is pattern_byte(i))
// and the time kMtime. A read of bytes before FAIL_AT gives them (a read that
// reaches past FAIL_AT stops there, short); a read that starts at or past
// FAIL_AT fails with EIO. FAIL_AT equal to SIZE (or more) makes a sound file.
// The program stays in the foreground, one thread, until it is unmounted.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr time_t kMtime = 946684800;  // 2000-01-01 00:00:00 UTC

struct FailingFile {
  std::string name;
  std::uint64_t size;
  std::uint64_t fail_at;
};

std::vector<FailingFile>& files() {
  static std::vector<FailingFile> all;
  return all;
}

unsigned char pattern_byte(std::uint64_t i) {
  return static_cast<unsigned char>((i * 31 + i / 251) % 251);
}

const FailingFile* find(const char* path) {
  if (path[0] != '/') {
    return nullptr;
  }
  for (const FailingFile& file : files()) {
    if (file.name == path + 1) {
      return &file;
    }
  }
  return nullptr;
}

int get_attributes(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof(*st));
  st->st_mtime = st->st_ctime = st->st_atime = kMtime;
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  const FailingFile* file = find(path);
  if (file == nullptr) {
    return -ENOENT;
  }
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(file->size);
  return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                   enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) {
    return -ENOENT;
  }
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const FailingFile& file : files()) {
    fill(buffer, file.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int open_file(const char* path, struct fuse_file_info* info) {
  if (find(path) == nullptr) {
    return -ENOENT;
  }
  if ((info->flags & O_ACCMODE) != O_RDONLY) {
    return -EROFS;
  }
  // Every read reaches this program: the kernel keeps nothing cached.
  info->direct_io = 1;
  return 0;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
  const FailingFile* file = find(path);
  if (file == nullptr) {
    return -ENOENT;
  }
  const auto start = static_cast<std::uint64_t>(offset);
  if (start >= file->size) {
    return 0;
  }
  if (start >= file->fail_at) {
    return -EIO;
  }
  const std::uint64_t end = std::min({start + size, file->size, file->fail_at});
  for (std::uint64_t i = start; i < end; ++i) {
    buffer[i - start] = static_cast<char>(pattern_byte(i));
  }
  return static_cast<int>(end - start);
}

bool parse_file(const char* word, FailingFile& file) {
  const std::string text = word;
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos || first == 0) {
    return false;
  }
  char* end = nullptr;
  file.name = text.substr(0, first);
  file.size = std::strtoull(text.c_str() + first + 1, &end, 10);
  if (end != text.c_str() + second) {
    return false;
  }
  file.fail_at = std::strtoull(text.c_str() + second + 1, &end, 10);
  return *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: failing_fs MOUNTPOINT NAME:SIZE:FAIL_AT...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    FailingFile file;
    if (!parse_file(argv[i], file)) {
      std::fprintf(stderr, "failing_fs: not NAME:SIZE:FAIL_AT: %s\n", argv[i]);
      return 2;
    }
    files().push_back(file);
  }
  struct fuse_operations operations {};
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.open = open_file;
  operations.read = read_file;
  char program[] = "failing_fs";
  char foreground[] = "-f";
  char single[] = "-s";
  char options[] = "-o";
  char read_only[] = "ro,default_permissions";
  char* fuse_argv[] = {program, foreground, single, options, read_only, argv[1], nullptr};
  return fuse_main(6, fuse_argv, &operations, nullptr);
}
