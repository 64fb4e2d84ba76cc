#include "entry_reader.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace vesk {
namespace {

// A buffer of `length` bytes, or nothing when it cannot be had (a negative
// length or one past the limit, from a damaged table, included).
std::optional<EntryContent> Allocate(std::int32_t length) {
  if (length < 0 || length > kMostContentBytes) return std::nullopt;
  try {
    return EntryContent(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// Reports an uncompressed length no zlib stream of the stored length can
// have, or one past the limit for content held in memory.
bool InflatedLengthIsPlausible(const TocEntry& entry, const Reporter& report) {
  if (IsPlausibleInflatedLength(entry.storedLength, entry.uncompressedLength)) return true;
  report("Damaged entry " + entry.name + ": " + std::to_string(entry.storedLength) +
         " bytes cannot inflate to " + std::to_string(entry.uncompressedLength) + "\n");
  return false;
}

// zlib leaves no text for some results (a buffer error): its generic text
// for the code stands in.
std::string ZlibText(const z_stream& stream, int result) {
  if (stream.msg != nullptr) return stream.msg;
  return zError(result);
}

// Ends the inflation whatever way InflateEntry leaves.
class InflateSession {
 public:
  explicit InflateSession(z_stream& stream) : stream_(stream) {}
  ~InflateSession() { inflateEnd(&stream_); }
  InflateSession(const InflateSession&) = delete;
  InflateSession& operator=(const InflateSession&) = delete;

 private:
  z_stream& stream_;
};

}  // namespace

std::optional<EntryContent> InflateEntry(const EntryContent& stored, const TocEntry& entry,
                                         const Reporter& report) {
  if (!InflatedLengthIsPlausible(entry, report)) return std::nullopt;
  std::optional<EntryContent> output = Allocate(entry.uncompressedLength);
  if (!output) {
    report("Error allocating decompression buffer\n");
    return std::nullopt;
  }

  z_stream stream{};  // zlib's default allocator, no opaque value
  stream.next_in = const_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  stream.next_out = output->data();
  stream.avail_out = static_cast<uInt>(output->size());

  int result = inflateInit(&stream);
  if (result < 0) {
    report("Error " + std::to_string(result) + " from inflateInit: " + ZlibText(stream, result) +
           "\n");
    return std::nullopt;
  }
  InflateSession session(stream);

  result = inflate(&stream, Z_FINISH);
  // With Z_FINISH a complete stream gives Z_STREAM_END; a stream that wants
  // a preset dictionary gives Z_NEED_DICT and has produced nothing usable.
  if (result != Z_STREAM_END) {
    report("Error " + std::to_string(result) + " from inflate: " + ZlibText(stream, result) + "\n");
    return std::nullopt;
  }
  // A stream that ends early would leave the rest of the block undefined.
  if (stream.total_out != output->size()) {
    report("Entry inflates to " + std::to_string(stream.total_out) + " bytes, not " +
           std::to_string(output->size()) + "\n");
    return std::nullopt;
  }
  return output;
}

bool StoredBytesInsideFile(const TocEntry& entry, const SelfFile& file, std::int64_t packageStart,
                           const Reporter& report) {
  if (entry.storedLength < 0) {
    report("Could not allocate read buffer\n");
    return false;
  }
  const std::int64_t position = packageStart + entry.dataOffset;
  if (entry.dataOffset < 0 || position < 0 || position + entry.storedLength > file.Size()) {
    report("Cannot read " + entry.name + " from the package\n");
    return false;
  }
  return true;
}

std::optional<EntryContent> ReadEntry(const TocEntry& entry, SelfFile& file,
                                      std::int64_t packageStart, const Reporter& report) {
  // The lengths are checked first: a damaged table must not make the
  // launcher take (and zero) gigabytes before it finds out.
  if (!StoredBytesInsideFile(entry, file, packageStart, report)) return std::nullopt;
  if (entry.IsCompressed() && !InflatedLengthIsPlausible(entry, report)) {
    report("Error decompressing " + entry.name + "\n");
    return std::nullopt;
  }
  std::optional<EntryContent> stored = Allocate(entry.storedLength);
  if (!stored) {
    report("Could not allocate read buffer\n");
    return std::nullopt;
  }
  if (!file.Seek(packageStart + entry.dataOffset) ||
      !file.ReadExact(stored->data(), stored->size())) {
    report("Cannot read " + entry.name + " from the package\n");
    return std::nullopt;
  }
  if (!entry.IsCompressed()) return stored;

  std::optional<EntryContent> content = InflateEntry(*stored, entry, report);
  stored.reset();  // the stored bytes are not needed past this point
  if (!content) report("Error decompressing " + entry.name + "\n");
  return content;
}

namespace {

// How reading a stored entry piece by piece ended.
enum class PiecesRead { Done, ReadFailed, Stopped };

// Reads a stored entry's bytes in order, a piece at a time, into a buffer
// small enough to stay in the processor's cache, and hands each piece to
// `use`, which returns false to stop. The buffer is taken once per entry;
// not zero-filled: every read fills what is used of it.
template <typename Use>
PiecesRead ReadPieces(const TocEntry& entry, const SelfFile& file, std::int64_t packageStart,
                      Use use) {
  // Large enough that the library takes few calls (65 instead of 118 for a
  // buffer of 64 KB), small enough to stay in the second-level cache, and
  // below the size from which the C library maps a block of its own: freeing
  // such a block raises that size for the rest of the run, and the
  // interpreter's start took 440,000 instructions more with it.
  constexpr std::int64_t kPiece = 120 << 10;
  const auto bufferSize = static_cast<std::size_t>(std::min<std::int64_t>(entry.storedLength, kPiece));
  std::unique_ptr<unsigned char[]> buffer;
  try {
    buffer.reset(new unsigned char[bufferSize]);
  } catch (const std::bad_alloc&) {
    return PiecesRead::ReadFailed;
  }
  std::int64_t offset = packageStart + entry.dataOffset;
  std::int64_t remaining = entry.storedLength;
  while (remaining > 0) {
    const auto size = static_cast<std::size_t>(std::min(remaining, kPiece));
    if (!file.ReadAt(buffer.get(), size, offset)) return PiecesRead::ReadFailed;
    if (!use(buffer.get(), size)) return PiecesRead::Stopped;
    offset += static_cast<std::int64_t>(size);
    remaining -= static_cast<std::int64_t>(size);
  }
  return PiecesRead::Done;
}

// The CRC-32 of a stored entry's bytes, never held whole; nothing when they
// cannot be read.
std::optional<std::uint32_t> StoredCrc(const TocEntry& entry, const SelfFile& file,
                                       std::int64_t packageStart) {
  std::uint32_t crc = 0;
  const PiecesRead read = ReadPieces(entry, file, packageStart, [&crc](const unsigned char* data, std::size_t size) {
    crc = Crc32(crc, data, size);
    return true;
  });
  if (read != PiecesRead::Done) return std::nullopt;
  return crc;
}

}  // namespace

std::optional<std::uint32_t> ContentCrc(const TocEntry& entry, SelfFile& file,
                                        std::int64_t packageStart, const Reporter& report) {
  if (entry.IsCompressed()) {
    const std::optional<EntryContent> content = ReadEntry(entry, file, packageStart, report);
    if (!content) return std::nullopt;
    return Crc32(0, content->data(), content->size());
  }
  if (!StoredBytesInsideFile(entry, file, packageStart, report)) return std::nullopt;
  std::optional<std::uint32_t> crc = StoredCrc(entry, file, packageStart);
  if (!crc) report("Cannot read " + entry.name + " from the package\n");
  return crc;
}

void ReportDamagedEntry(const TocEntry& entry, const Reporter& report) {
  report("Damaged entry " + entry.name + ": its content does not match its check value\n");
}

CheckedCopy CopyStoredEntry(const TocEntry& entry, const SelfFile& file, std::int64_t packageStart,
                            int to, std::uint32_t expectedCrc, const Reporter& report) {
  if (!StoredBytesInsideFile(entry, file, packageStart, report)) return CheckedCopy::ReadFailed;
  // Each piece is read once, checked while it is in the cache and written
  // from there: what is written is exactly what was checked. A copy inside
  // the kernel with a thread reading the entry a second time beside it, for
  // its check, cost a millisecond more of processor time at every start.
  std::uint32_t crc = 0;
  std::string error;
  const PiecesRead read = ReadPieces(entry, file, packageStart, [&](const unsigned char* data, std::size_t size) {
    crc = Crc32(crc, data, size);
    return WriteAll(to, data, size, error);
  });
  if (read == PiecesRead::Stopped) {
    report("Cannot write " + entry.name + ": " + error + "\n");
    return CheckedCopy::WriteFailed;
  }
  if (read == PiecesRead::ReadFailed) {
    report("Cannot read " + entry.name + " from the package\n");
    return CheckedCopy::ReadFailed;
  }
  return crc == expectedCrc ? CheckedCopy::Done : CheckedCopy::Mismatch;
}

}  // namespace vesk
