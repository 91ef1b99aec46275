// The copy of one node that is no directory copied with its tree: the tests of what stands at
// the destination (the same file, -u), then a link or a file copied, or a later name of a file
// whose names are kept together linked to the first name's copy. The dispatcher calls it for an
// operand; the tree's jobs for the entries the walk hands them by their names.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "Destination.h"
#include "JobRunner.h"
#include "Location.h"
#include "storage/BNode.h"

namespace zelnor {

class Run;
struct HardLinkClaim;

// A node to copy, where its copy goes, and what its data may go through.
struct Leaf {
  const Location& source;
  const Location& destination;
  Fresh fresh;
  TransferBuffers buffers;
  const AtName* existing = nullptr;  // what stands at the destination, when just looked at
};

// The bytes a copy of the node of status moves, as progress counts them.
uint64_t bytesOf(const struct statx& status);

// Copies the node opened as node (BNode::Open, not following) to leaf's destination, testing
// what stands there; claim tells whether it is a name of a file whose names are kept together.
// 0, or 1 after the message.
int copyLeaf(Run& run, BNode& node, const Leaf& leaf, const HardLinkClaim& claim);

// Under -u, passes over an entry the walk handed over by its name, looked at by that name alone,
// when what stands at the destination is as new (or is the entry itself): the result, or -1 to
// copy it as ever. A look suffices here because passing over reads and writes nothing: a name
// swapped meanwhile can at most have its owner's entry passed over, and what is copied is opened
// and judged by openNamed. Files of several names and links followed are always copied as ever.
// What it finds at the destination is kept in existing, for the copy to go on from.
int skipByLook(Run& run, const Leaf& leaf, const Seen& seen, std::optional<AtName>* existing);
// Opens an entry the walk handed over by its name as node, read now; false after the message of
// one that cannot be opened or is not what the walk saw.
bool openNamed(Run& run, const Location& source, const Seen& seen, BNode* node);
// Copies the entry opened by openNamed, as copyLeaf does: 0, or 1 after the message. A regular
// file whose names are kept together (HardLinks::ToClaim) is copied by copyClaimed once its name
// is claimed, when its name is opened again and must still be the node of status.
int copyNamed(Run& run, BNode& node, const Leaf& leaf);
int copyClaimed(Run& run, const struct statx& status, const Leaf& leaf, const HardLinkClaim& claim);

}  // namespace zelnor
