#include "AttributeCopy.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

namespace zelnor {

int copyAttributes(BNode& from, BNode& to, const char* sourcePath, Announcement& announce) {
  char name[B_ATTR_NAME_LENGTH];
  int listed;
  while ((listed = from.GetNextAttrName(name)) == 0) {
    attr_info info;
    if (from.GetAttrInfo(name, &info) != 0) {
      announce();
      say("cannot read attribute '%s'\n", name);
      return 1;
    }
    size_t size = static_cast<uint32_t>(info.size);
    std::unique_ptr<char[]> value(new (std::nothrow) char[size > 0 ? size : 1]);
    if (!value) {
      announce();
      say("Zelnor: out of memory\n");
      return 1;
    }
    ssize_t got = from.ReadAttr(name, 0, 0, value.get(), size);
    if (got < 0) {
      announce();
      say("cannot read attribute '%s'\n", name);
      return 1;
    }
    if (to.WriteAttr(name, info.type, 0, value.get(), static_cast<size_t>(got)) != got) {
      announce();
      say(" write attribute '%s' failed\n", name);
      return 1;
    }
  }
  if (listed == -ENOENT) return 0;
  announce();
  say("Zelnor: %s read error\n", sourcePath);
  return 1;
}

}  // namespace zelnor
