// A set of nodes, each known by its device and inode, that any thread may add to and ask. The
// copy keeps what it has made itself in such sets for the rest of the run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace zelnor {

class NodeSet {
 public:
  void Add(dev_t device, ino_t inode) {
    std::lock_guard lock(mutex_);
    nodes_.insert({device, inode});
  }
  bool Contains(dev_t device, ino_t inode) const {
    std::lock_guard lock(mutex_);
    return nodes_.contains({device, inode});
  }

 private:
  struct Node {
    dev_t device;
    ino_t inode;
    bool operator==(const Node&) const = default;
  };
  struct Hash {
    size_t operator()(const Node& node) const {
      return std::hash<uint64_t>()(uint64_t{node.inode} * 0x9E3779B97F4A7C15u ^ node.device);
    }
  };

  mutable std::mutex mutex_;
  std::unordered_set<Node, Hash> nodes_;
};

}  // namespace zelnor
