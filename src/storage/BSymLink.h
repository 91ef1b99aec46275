// BSymLink is a symbolic link itself, for its text.
#pragma once

#include <string>

#include "storage/BNode.h"

namespace zelnor {

class BSymLink : public BNode {
 public:
  BSymLink(int dirFd, const char* name) : BNode(dirFd, name) {}
  explicit BSymLink(const char* path) : BSymLink(AT_FDCWD, path) {}
  // The link that node already is.
  explicit BSymLink(BNode&& node) : BNode(std::move(node)) {}

  // The whole link text, however long; its length, or -errno.
  ssize_t ReadLink(std::string* text);
};

}  // namespace zelnor
