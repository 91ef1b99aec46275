// A libFuzzer target for the attribute format: every input is taken as an encoded attribute name,
// an xattr name, a creation-time text, a POSIX ACL value and a type code, and what the format
// promises about each is checked. A broken promise aborts, and libFuzzer keeps the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "storage/AttributeFormat.h"

namespace {

using namespace zelnor::attributes;

void check(bool promise) {
  if (!promise) std::abort();
}

void checkNames(std::string_view input) {
  std::string decoded;
  bool decodes = decodeName(input, &decoded);
  // What decodes was written by encodeName, and encodes back to the very same text.
  if (decodes) check(encodeName(decoded) == input);
  std::string again;
  check(decodeName(encodeName(input), &again) && again == input);
  check(classify(std::string(kTypedPrefix) + std::string(input)) ==
        (decodes ? XattrKind::kTyped : XattrKind::kPlain));
  XattrKind kind = classify(input);
  if (!input.starts_with(kUserPrefix)) check(kind == XattrKind::kNotAttribute);
  if (input == kCreationTimeName) check(kind == XattrKind::kCreationTime);
}

// An attribute written under the name and type is listed back under that name and as plain or
// typed as it was, never as the creation time.
void checkWrite(std::string_view name, uint32_t type, size_t size) {
  std::string xattr = xattrNameFor(name, type, size);
  XattrKind kind = classify(xattr);
  if (isPlainWrite(name, type, size)) {
    check(xattr == name && type == kPlainType &&
          (kind == XattrKind::kPlain || (kind == XattrKind::kTyped && size < kTypeCodeSize)));
    return;
  }
  std::string decoded;
  check(kind == XattrKind::kTyped && xattr.starts_with(kTypedPrefix) &&
        decodeName(std::string_view(xattr).substr(kTypedPrefix.size()), &decoded) &&
        decoded == name);
}

void checkCreationTime(std::string_view input) {
  struct timespec time;
  if (parseCreationTime(input, &time)) {
    check(time.tv_nsec >= 0 && time.tv_nsec < 1000000000);
    struct timespec again;
    check(parseCreationTime(formatCreationTime(time), &again) && again.tv_sec == time.tv_sec &&
          again.tv_nsec == time.tv_nsec);
  }
  if (input.size() < 12) return;
  // Any time a file system can give: its text reads back as the same time.
  int64_t seconds;
  uint32_t fraction;
  std::memcpy(&seconds, input.data(), sizeof seconds);
  std::memcpy(&fraction, input.data() + sizeof seconds, sizeof fraction);
  time = {static_cast<time_t>(seconds >> 1), static_cast<long>(fraction % 1000000000)};
  struct timespec again;
  check(parseCreationTime(formatCreationTime(time), &again) && again.tv_sec == time.tv_sec &&
        again.tv_nsec == time.tv_nsec);
}

void checkTypeCode(std::string_view input) {
  if (input.size() < kTypeCodeSize) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  uint32_t type = decodeTypeCode(bytes);
  unsigned char encoded[kTypeCodeSize];
  encodeTypeCode(type, encoded);
  check(std::memcmp(encoded, bytes, kTypeCodeSize) == 0);
  checkWrite(input.substr(kTypeCodeSize), type, input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkNames(input);
  for (size_t valueSize : {size_t{0}, kTypeCodeSize - 1, kTypeCodeSize})
    checkWrite(input, kPlainType, valueSize);
  checkCreationTime(input);
  checkTypeCode(input);
  mode_t bits;
  if (aclOwningGroupBits(input, &bits)) check(bits <= 07);
  return 0;
}
