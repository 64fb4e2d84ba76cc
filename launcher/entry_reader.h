// Reading one entry's content from the package, inflating zlib streams.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "console.h"
#include "package_format.h"
#include "self_file.h"

namespace vesk {

using EntryContent = std::vector<unsigned char>;

// The entry's content: its stored bytes, inflated when the entry is a zlib
// stream. Nothing after a message has been reported.
std::optional<EntryContent> ReadEntry(const TocEntry& entry, SelfFile& file,
                                      std::int64_t packageStart, const Reporter& report);

// Inflates `stored` (one zlib stream) into exactly entry.uncompressedLength
// bytes in one step. Nothing after a message has been reported.
std::optional<EntryContent> InflateEntry(const EntryContent& stored, const TocEntry& entry,
                                         const Reporter& report);

}  // namespace vesk
