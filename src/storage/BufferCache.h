// Buffers a thread lets go of, kept for the next it needs: each directory a walk reads takes
// buffers of tens of kilobytes, too large for the allocator's per-thread caches, and taking them
// from the allocator and giving them back locks what every thread walking at once shares.
#pragma once

#include <cstddef>
#include <vector>

namespace zelnor {

// A buffer of size bytes, its contents unset.
std::vector<char> takeBuffer(size_t size);
// Gives buffer back, to be kept for the calling thread where it has room.
void giveBuffer(std::vector<char> buffer);

}  // namespace zelnor
