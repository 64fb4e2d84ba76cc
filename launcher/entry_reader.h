// Reading one entry's content from the package, inflating zlib streams.
//
// Every length is checked against the file and the format's limits before
// any memory is taken for it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "console.h"
#include "package_format.h"
#include "self_file.h"

namespace vesk {

using EntryContent = std::vector<unsigned char>;

// Whether the entry's stored bytes lie inside the file; reports why not
// ("Cannot read NAME from the package") when they do not.
bool StoredBytesInsideFile(const TocEntry& entry, const SelfFile& file, std::int64_t packageStart,
                           const Reporter& report);

// The entry's content: its stored bytes, inflated when the entry is a zlib
// stream. Nothing after a message has been reported.
std::optional<EntryContent> ReadEntry(const TocEntry& entry, SelfFile& file,
                                      std::int64_t packageStart, const Reporter& report);

// Inflates `stored` (one zlib stream) into exactly entry.uncompressedLength
// bytes in one step. Nothing after a message has been reported.
std::optional<EntryContent> InflateEntry(const EntryContent& stored, const TocEntry& entry,
                                         const Reporter& report);

// The CRC-32 of the entry's content (inflated when it is a zlib stream);
// stored bytes are read through a small buffer, never held whole. Nothing
// after a message has been reported.
std::optional<std::uint32_t> ContentCrc(const TocEntry& entry, SelfFile& file,
                                        std::int64_t packageStart, const Reporter& report);

// Reports an entry whose content is not what its check value says.
void ReportDamagedEntry(const TocEntry& entry, const Reporter& report);

// How a checked copy ended: ReadFailed and WriteFailed come after a
// message, the one the package's, the other the destination's.
enum class CheckedCopy { Done, Mismatch, ReadFailed, WriteFailed };

// Copies a stored entry's bytes to `to` and computes the CRC-32 of the very
// bytes written: Mismatch when it is not `expectedCrc` (the copy is then
// damaged and must not be used).
CheckedCopy CopyStoredEntry(const TocEntry& entry, const SelfFile& file, std::int64_t packageStart,
                            int to, std::uint32_t expectedCrc, const Reporter& report);

}  // namespace vesk
