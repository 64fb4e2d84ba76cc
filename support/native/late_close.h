// Closing descriptors on threads of their own (plain C++, no interpreter).
//
// The last close of a file that was removed or replaced frees its blocks,
// and a file system mounted to discard freed blocks waits there for the
// disk: up to milliseconds for a file of a few hundred bytes. A run that
// replaces a list in every directory holds the old list open across the
// rename that replaces it and hands the descriptor here, so that this wait
// overlaps with the run's own work instead of stopping it; a few closes at
// once keep the disk busier than one after the other.
#pragma once

#include <cstddef>
#include <vector>

namespace vesk_crc {

// At most this many threads close descriptors at once.
constexpr unsigned kClosingThreads = 4;

// Close the descriptors fds soon, on the closing threads (started as
// needed; their signals blocked). Waits first, before each, while most_held
// descriptors or more are handed over and not closed yet: the caller's
// other files need descriptors too. Where no thread can be had, they are
// closed at once. The threads live until the process ends.
void close_later(const std::vector<int>& fds, std::size_t most_held);

// Wait until every descriptor handed to close_later() is closed.
void wait_closed();

}  // namespace vesk_crc
