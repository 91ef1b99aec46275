// The attributes of a node, typed and plain, copied whole onto its copy under the same names and
// types, each value through a buffer of its own size.
#pragma once

#include "Messages.h"
#include "storage/BNode.h"

namespace zelnor {

enum class AttributesCopied {
  kAll,
  // The file system keeps attributes of some name or kind not at all (it refused them as not
  // supported): the others are in, and the message names the first one refused.
  kNotAllKept,
  // After the message of a failure (a value unreadable or too large, a full disk), which ends
  // the copy: later attributes are not attempted, and the copy is not to be kept.
  kFailed,
};

// announce is printed before the first message; the reason that follows a message names the file
// it is about, sourcePath for a read, destinationPath for a write.
AttributesCopied copyAttributes(BNode& from, BNode& to, const char* sourcePath,
                                const char* destinationPath, Announcement& announce);

}  // namespace zelnor
