#include "storage/DiskRotation.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "storage/Fd.h"
#include "storage/Io.h"

namespace zelnor {

namespace {

// No real stack of devices comes near this depth; a tree that leads in a circle (a device listed
// under itself) ends here.
constexpr int kMaxDepth = 8;

// The path with every link resolved; empty when it does not exist.
std::string resolved(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? real : "";
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The text of a small sysfs file without its final newline; empty when it cannot be read.
std::string contents(const std::string& path) {
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return "";
  char text[PATH_MAX + 1];
  ssize_t size = readSome(file.Get(), text, sizeof text);
  if (size <= 0) return "";
  if (text[size - 1] == '\n') --size;
  return std::string(text, size);
}

// The resolved devices a device-mapper or md device is built on; empty for any other device,
// and when they cannot be listed.
std::vector<std::string> slavesOf(const std::string& node) {
  std::string slaves = node + "/slaves";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(slaves.c_str()), closedir);
  std::vector<std::string> devices;
  if (!dir) return devices;
  for (;;) {
    errno = 0;
    const struct ::dirent* entry = readdir(dir.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") devices.push_back(slaves + "/" + name);
  }
  if (errno != 0) return {};  // a partial list could leave out the device that decides
  for (std::string& device : devices) device = resolved(device);
  return devices;
}

bool nodeRotates(const std::string& sysfs, std::string node, int depth);

bool deviceRotates(const std::string& sysfs, dev_t device, int depth) {
  char number[64];
  std::snprintf(number, sizeof number, "/dev/block/%u:%u", major(device), minor(device));
  return nodeRotates(sysfs, resolved(sysfs + number), depth);
}

// A loop device's data lies where its backing file lies: on the file's device, or on the block
// device the file is. The path is the one its creator gave; one this process cannot reach (a
// file removed since, another mount namespace) is not seen through.
bool backingFileRotates(const std::string& sysfs, const std::string& file, int depth) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return false;
  return deviceRotates(sysfs, S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev, depth);
}

// A stack rotates only when every device under it rotates. A cache (dm-cache) or a volume that
// spans a solid-state disk serves much of its data from the fast disk, and taking it for rotating
// would cost the copy its workers on all of it; a wrong guess the other way costs some seeking on
// the rotating part alone.
bool stackRotates(const std::string& sysfs, const std::vector<std::string>& devices, int depth) {
  return std::ranges::all_of(
      devices, [&](const std::string& device) { return nodeRotates(sysfs, device, depth); });
}

// node is a device's resolved directory under sysfs.
bool nodeRotates(const std::string& sysfs, std::string node, int depth) {
  if (depth > kMaxDepth || !node.starts_with(sysfs + "/")) return false;
  if (exists(node + "/partition")) node.erase(node.rfind('/'));
  std::string place = node.substr(sysfs.size());
  if (place.find("/virtio") != std::string::npos) return false;
  std::string backingFile = contents(node + "/loop/backing_file");
  if (!backingFile.empty()) return backingFileRotates(sysfs, backingFile, depth + 1);
  std::vector<std::string> slaves = slavesOf(node);
  if (!slaves.empty()) return stackRotates(sysfs, slaves, depth + 1);
  if (place.starts_with("/devices/virtual/")) return false;
  return contents(node + "/queue/rotational") == "1";
}

}  // namespace

bool rotates(const std::string& sysfs, dev_t device) {
  std::string root = resolved(sysfs);
  return !root.empty() && deviceRotates(root, device, 0);
}

}  // namespace zelnor
