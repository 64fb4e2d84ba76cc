#include "entry_reader.h"

#include <zlib.h>

#include <new>
#include <stdexcept>
#include <string>

namespace vesk {
namespace {

// A buffer of `length` bytes, or nothing when it cannot be had (a negative
// length from a damaged table included).
std::optional<EntryContent> Allocate(std::int32_t length) {
  if (length < 0) return std::nullopt;
  try {
    return EntryContent(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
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

std::optional<EntryContent> ReadEntry(const TocEntry& entry, SelfFile& file,
                                      std::int64_t packageStart, const Reporter& report) {
  const std::int64_t position = packageStart + entry.dataOffset;
  const bool positioned = entry.dataOffset >= 0 && file.Seek(position);

  std::optional<EntryContent> stored = Allocate(entry.storedLength);
  if (!stored) {
    report("Could not allocate read buffer\n");
    return std::nullopt;
  }
  if (!positioned || !file.ReadExact(stored->data(), stored->size())) {
    report("Cannot read " + entry.name + " from the package\n");
    return std::nullopt;
  }
  if (!entry.IsCompressed()) return stored;

  std::optional<EntryContent> content = InflateEntry(*stored, entry, report);
  stored.reset();  // the stored bytes are not needed past this point
  if (!content) report("Error decompressing " + entry.name + "\n");
  return content;
}

}  // namespace vesk
