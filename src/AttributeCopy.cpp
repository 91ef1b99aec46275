#include "AttributeCopy.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

namespace zelnor {

namespace {

// A file system that keeps no such attribute at all (FAT, exFAT, an NTFS without streams); a FUSE
// file system that does not implement the call says ENOSYS.
bool notKept(ssize_t written) { return written == -EOPNOTSUPP || written == -ENOSYS; }

}  // namespace

AttributesCopied copyAttributes(BNode& from, BNode& to, const char* sourcePath,
                                const char* destinationPath, Announcement& announce) {
  using enum AttributesCopied;
  AttributesCopied copied = kAll;
  char name[B_ATTR_NAME_LENGTH];
  int listed;
  while ((listed = from.GetNextAttrName(name)) == 0) {
    attr_info info;
    if (int read = from.GetAttrInfo(name, &info); read != 0) {
      announce();
      sayFailure(read, sourcePath, "cannot read attribute '%s'\n", name);
      return kFailed;
    }
    size_t size = static_cast<uint32_t>(info.size);
    std::unique_ptr<char[]> value(new (std::nothrow) char[size > 0 ? size : 1]);
    if (!value) {
      announce();
      say("Zelnor: out of memory\n");
      return kFailed;
    }
    ssize_t got = from.ReadAttr(name, 0, 0, value.get(), size);
    if (got < 0) {
      announce();
      sayFailure(static_cast<int>(got), sourcePath, "cannot read attribute '%s'\n", name);
      return kFailed;
    }
    ssize_t written = to.WriteAttr(name, info.type, 0, value.get(), static_cast<size_t>(got));
    if (written == got) continue;
    // What the file system cannot keep is said once; the other attributes still go.
    if (notKept(written) && copied == kNotAllKept) continue;
    announce();
    // A write that stored fewer bytes than it was given failed for no reason of the system's.
    sayFailure(written < 0 ? static_cast<int>(written) : 0, destinationPath,
               " write attribute '%s' failed\n", name);
    if (!notKept(written)) return kFailed;
    copied = kNotAllKept;
  }
  if (listed == -ENOENT) return copied;
  announce();
  sayFailure(listed, sourcePath, "Zelnor: %s read error\n", sourcePath);
  return kFailed;
}

}  // namespace zelnor
