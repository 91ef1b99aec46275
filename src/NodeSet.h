// A set of nodes that any thread may add to and ask. The copy keeps what it has made itself in
// such sets for the rest of the run.
#pragma once

#include <mutex>
#include <unordered_set>

#include "storage/NodeId.h"

namespace zelnor {

class NodeSet {
 public:
  void Add(const NodeId& node) {
    std::lock_guard lock(mutex_);
    nodes_.insert(node);
  }
  bool Contains(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    return nodes_.contains(node);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<NodeId, NodeId::Hash> nodes_;
};

}  // namespace zelnor
