#include "storage/BSymLink.h"

#include <unistd.h>

#include <cerrno>

namespace zelnor {

ssize_t BSymLink::ReadLink(std::string* text) {
  const struct statx* st = Statx();
  size_t room = st && st->stx_size > 0 ? st->stx_size + 1 : 1024;
  for (;;) {
    text->resize(room);
    // A link opened itself (BNode::Open) is read through its descriptor, never by its name again.
    ssize_t length = path_.Valid() ? readlinkat(path_.Get(), "", text->data(), room)
                                   : readlinkat(dirFd_, name_.c_str(), text->data(), room);
    if (length < 0) return -errno;
    if (static_cast<size_t>(length) < room) {
      text->resize(static_cast<size_t>(length));
      return length;
    }
    room *= 2;  // the text filled the room: it may have been cut
  }
}

}  // namespace zelnor
