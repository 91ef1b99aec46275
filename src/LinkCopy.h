// A source that is a symbolic link: recreated with the very same text under -d, else followed to
// the file it leads to.
#pragma once

#include "Copy.h"
#include "Destination.h"
#include "storage/BNode.h"

namespace zelnor {

int copyLink(BNode&& node, const Location& source, const Location& destination,
             const Destination& existing);

}  // namespace zelnor
