/*
 * Translates attribute names, type codes and creation times to and from their xattr form, and
 * picks one field out of a binary ACL. The functions keep no state and make no system calls; each
 * works only on the bytes it is handed. The naming rules meet in classify: isPlainWrite asks it
 * how a name would list back, and xattrNameFor turns that answer into the name to write. The
 * encoding and decoding functions mirror each other, so a change to one side needs the same change
 * to the other, or stored values no longer read back.
 */
#include "storage/AttributeFormat.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace zelnor::attributes {

namespace {

constexpr long kNanosecondsPerSecond = 1000000000;

}  // namespace

XattrKind classify(std::string_view xattrName) {
  // The narrow names are tested before the wide prefix: this name and the typed ones also begin
  // with "user." and would otherwise come out as plain.
  if (xattrName == kCreationTimeName) return XattrKind::kCreationTime;
  if (xattrName.starts_with(kTypedPrefix)) {
    std::string ignored;
    return decodeName(xattrName.substr(kTypedPrefix.size()), &ignored) ? XattrKind::kTyped
                                                                       : XattrKind::kPlain;
  }
  if (xattrName.starts_with(kUserPrefix)) return XattrKind::kPlain;
  return XattrKind::kNotAttribute;
}

bool isMetadataXattr(std::string_view xattrName) {
  return xattrName.starts_with("security.") || xattrName.starts_with("trusted.");
}

bool decodeName(std::string_view encoded, std::string* name) {
  name->clear();
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '/') return false;
    if (c != '%') {
      name->push_back(c);
      continue;
    }
    // Steps onto the character after '%'. "a%\b" gives "a/b" and "50%%" gives "50%", while "a%"
    // and "a%x" fail with name holding the part decoded so far.
    if (++i == encoded.size()) return false;
    if (encoded[i] == '%') {
      name->push_back('%');
    } else if (encoded[i] == '\\') {
      name->push_back('/');
    } else {
      return false;
    }
  }
  return true;
}

std::string encodeName(std::string_view name) {
  std::string encoded;
  encoded.reserve(name.size());
  for (char c : name) {
    if (c == '%') {
      encoded += "%%";
    } else if (c == '/') {
      encoded += "%\\";
    } else {
      encoded.push_back(c);
    }
  }
  return encoded;
}

bool isPlainWrite(std::string_view name, uint32_t type, size_t size) {
  if (type != kPlainType) return false;
  switch (classify(name)) {
    case XattrKind::kPlain:
      return true;
    case XattrKind::kTyped:
      // With four bytes or more, a reader would take the first four for a type code; three or
      // fewer list back as plain.
      return size < kTypeCodeSize;
    default:
      return false;
  }
}

std::string xattrNameFor(std::string_view name, uint32_t type, size_t size) {
  if (isPlainWrite(name, type, size)) return std::string(name);
  return typedXattrName(name);
}

std::string typedXattrName(std::string_view name) {
  return std::string(kTypedPrefix) + encodeName(name);
}

uint32_t decodeTypeCode(const unsigned char* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

void encodeTypeCode(uint32_t type, unsigned char* bytes) {
  // Shifting makes the result independent of the host's byte order: 0x58415452 is stored as 52 54
  // 41 58.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(type >> (8 * i));
}

std::string formatCreationTime(const struct timespec& time) {
  long long seconds = time.tv_sec;
  long nanoseconds = time.tv_nsec;
  bool negative = seconds < 0;
  // A timespec counts nanoseconds forward from its second, the text counts away from zero. {-1,
  // 250000000} becomes 0 and 750000000, printed "-0.750000000"; the sign was noted beforehand
  // because seconds may reach 0 here.
  if (negative && nanoseconds > 0) {
    seconds += 1;
    nanoseconds = kNanosecondsPerSecond - nanoseconds;
  }
  unsigned long long magnitude = static_cast<unsigned long long>(seconds);
  // Negated as unsigned, since the magnitude of the smallest long long does not fit the signed
  // type.
  if (negative) magnitude = 0 - magnitude;
  char text[48];
  std::snprintf(text, sizeof text, "%s%llu.%09ld", negative ? "-" : "", magnitude, nanoseconds);
  return text;
}

namespace {

// Parses digits only, at least one, into a non-negative value that fits an int64.
bool parseDigits(std::string_view digits, long long* value) {
  if (digits.empty()) return false;
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Tested before the multiplication, because signed overflow would be undefined.
    if (v > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool parseCreationTime(std::string_view text, struct timespec* time) {
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  size_t dot = text.find('.');
  // Exactly nine digits, so "1.5" is refused and not taken for one second and 5 ns.
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
  long long seconds = 0;
  long long nanoseconds = 0;
  if (!parseDigits(text.substr(0, dot), &seconds) ||
      !parseDigits(text.substr(dot + 1), &nanoseconds))
    return false;
  time->tv_sec = negative ? -seconds : seconds;
  time->tv_nsec = static_cast<long>(nanoseconds);
  // Undoes the step in formatCreationTime: "-0.750000000" arrives as 0 and 750000000 and leaves as
  // {-1, 250000000}.
  if (negative && nanoseconds > 0) {
    time->tv_sec -= 1;
    time->tv_nsec = kNanosecondsPerSecond - time->tv_nsec;
  }
  return true;
}

bool aclOwningGroupBits(std::string_view acl, mode_t* bits) {
  constexpr size_t kHeader = 4;
  constexpr size_t kEntry = 8;
  constexpr unsigned kVersion = 2;
  constexpr unsigned kGroupObj = 0x04;
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
  };
  // A four-byte version, then entries of eight bytes: tag, permissions, id. Three entries make 28
  // bytes; a length of 30 is refused.
  if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0) return false;
  if (u16(0) != kVersion || u16(2) != 0) return false;
  for (size_t at = kHeader; at < acl.size(); at += kEntry) {
    if (u16(at) == kGroupObj) {
      *bits = u16(at + 2) & 07;
      return true;
    }
  }
  return false;
}

}  // namespace zelnor::attributes
