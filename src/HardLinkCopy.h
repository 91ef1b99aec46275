// A later name of a file whose names are kept together (HardLinks.h), placed as a hard link to
// the copy its first name was given.
#pragma once

#include "Destination.h"
#include "HardLinks.h"

namespace zelnor {

// Gives a later name of the node its place as a hard link to the first name's copy, replacing
// an existing destination as a copy replaces it: 0, or 1 after the message; -1 when there is no
// copy to link to or the link cannot be made, so the name is to be copied as a file of its own.
int linkToSharedCopy(const LeafAtName& leaf, SharedCopy& copy);

}  // namespace zelnor
