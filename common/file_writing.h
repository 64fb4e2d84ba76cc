// Writing files, for the launcher (the entries it unpacks) and vesk-pack
// (its output): every byte of a buffer, and a whole file replaced at once.
// file_writing.cpp implements them for Linux.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vesk {

// Writes all bytes, resuming after interruptions and partial writes.
bool WriteAll(int fd, const void* data, std::size_t size, std::string& error);

// Writes `output` whole or not at all: the bytes go to a new file beside it,
// which is made executable and then renamed over it.
bool ReplaceFileAtomically(const std::string& output, const std::vector<unsigned char>& first,
                           const std::vector<unsigned char>& second, std::string& error);

}  // namespace vesk
