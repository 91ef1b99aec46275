// A node's identity on the system: the device its file system is on and its inode there. Two
// looks, by statx or by stat, at one node give equal identities, whatever names it has.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zelnor {

struct NodeId {
  dev_t device = 0;
  ino_t inode = 0;

  static NodeId Of(const struct statx& status) {
    return {makedev(status.stx_dev_major, status.stx_dev_minor),
            static_cast<ino_t>(status.stx_ino)};
  }
  static NodeId Of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

  bool operator==(const NodeId&) const = default;

  struct Hash {
    size_t operator()(const NodeId& node) const {
      return std::hash<uint64_t>()(uint64_t{node.inode} * 0x9E3779B97F4A7C15u ^ node.device);
    }
  };
};

}  // namespace zelnor
