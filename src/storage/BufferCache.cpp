#include "storage/BufferCache.h"

#include <iterator>
#include <utility>

namespace zelnor {

namespace {

// A walk holds a buffer for each level it is inside at once; more are freed, the oldest first.
constexpr size_t kMostKept = 4;

thread_local std::vector<std::vector<char>> kept;

}  // namespace

std::vector<char> takeBuffer(size_t size) {
  for (auto at = kept.rbegin(); at != kept.rend(); ++at) {
    if (at->size() != size) continue;
    std::vector<char> buffer = std::move(*at);
    kept.erase(std::next(at).base());
    return buffer;
  }
  return std::vector<char>(size);
}

void giveBuffer(std::vector<char> buffer) {
  if (buffer.empty()) return;
  // The oldest goes: one of a size no longer asked for (a listing read ahead) is not kept for good.
  if (kept.size() >= kMostKept) kept.erase(kept.begin());
  kept.push_back(std::move(buffer));
}

}  // namespace zelnor
