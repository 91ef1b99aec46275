// Type codes and raw xattr values of typed attributes, shared by the tests that write them.
#pragma once

#include <cstdint>
#include <string>

namespace zelnor::test {

inline constexpr uint32_t kPlain = 0x58415452;  // 'XATR'
inline constexpr uint32_t kMime = 0x4D494D53;   // 'MIMS'
inline constexpr uint32_t kLong = 0x4C4F4E47;   // 'LONG'
inline constexpr uint32_t kRaw = 0x52415754;    // 'RAWT'

// The value of a typed attribute as it lies in its xattr: the type code, little-endian, first.
inline std::string typedValue(uint32_t type, const std::string& bytes) {
  std::string value;
  for (int i = 0; i < 4; ++i) value.push_back(static_cast<char>(type >> (8 * i)));
  return value + bytes;
}

}  // namespace zelnor::test
