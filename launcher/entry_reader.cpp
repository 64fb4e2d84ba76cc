#include "entry_reader.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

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

// The CRC-32 of a stored entry's bytes, read through a buffer that stays in
// the processor's cache; nothing when they cannot be read.
std::optional<std::uint32_t> StoredCrc(const TocEntry& entry, const SelfFile& file,
                                       std::int64_t packageStart) {
  // Small enough to come from the heap, whose pages the check of an earlier
  // entry has touched already: a buffer of 256 KB was mapped afresh for
  // every entry, 64 page faults each time.
  constexpr std::int64_t kChunk = 64 << 10;
  const auto bufferSize = static_cast<std::size_t>(std::min<std::int64_t>(entry.storedLength, kChunk));
  // Not zero-filled: every read fills what is used of it.
  std::unique_ptr<unsigned char[]> buffer;
  try {
    buffer.reset(new unsigned char[bufferSize]);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  std::int64_t offset = packageStart + entry.dataOffset;
  std::int64_t remaining = entry.storedLength;
  std::uint32_t crc = 0;
  while (remaining > 0) {
    const auto size = static_cast<std::size_t>(std::min(remaining, kChunk));
    if (!file.ReadAt(buffer.get(), size, offset)) return std::nullopt;
    crc = Crc32(crc, buffer.get(), size);
    offset += static_cast<std::int64_t>(size);
    remaining -= static_cast<std::int64_t>(size);
  }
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
  // The kernel copies the bytes file to file while a second thread reads
  // them for their CRC: on the idle second processor the check then costs
  // the start almost nothing. Where no thread can be had, and for an entry
  // checked faster than a thread starts (the codec archive, the CRC module:
  // a few hundred kilobytes), the check runs after the copy.
  constexpr std::int64_t kCheckedAlongsideFrom = std::int64_t{1} << 20;
  std::optional<std::uint32_t> crc;
  std::thread checker;
  if (entry.storedLength >= kCheckedAlongsideFrom) {
    try {
      checker = std::thread([&] { crc = StoredCrc(entry, file, packageStart); });
    } catch (const std::system_error&) {
    }
  }
  std::string error;
  const CopyResult copied = CopyFileBytes(file.Descriptor(), packageStart + entry.dataOffset, to,
                                          entry.storedLength, error);
  if (checker.joinable())
    checker.join();
  else
    crc = StoredCrc(entry, file, packageStart);
  if (copied == CopyResult::Failed) {
    report("Cannot write " + entry.name + ": " + error + "\n");
    return CheckedCopy::WriteFailed;
  }
  if (copied == CopyResult::SourceEnded || !crc) {
    report("Cannot read " + entry.name + " from the package\n");
    return CheckedCopy::ReadFailed;
  }
  return *crc == expectedCrc ? CheckedCopy::Done : CheckedCopy::Mismatch;
}

}  // namespace vesk
