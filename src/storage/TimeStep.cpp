#include "storage/TimeStep.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace zelnor {

namespace {

long stepOf(const std::string& type) {
  static const std::pair<const char*, long> kSteps[] = {
      {"vfat", 2 * kSecond}, {"msdos", 2 * kSecond}, {"fusefat", 2 * kSecond}, {"exfat", 10000000},
      {"ntfs", 100},         {"ntfs3", 100},         {"ntfs-3g", 100},         {"lowntfs-3g", 100},
  };
  for (const auto& [name, step] : kSteps)
    if (type == name) return step;
  return kNanosecond;
}

// The type of a mount table line: the field after the lone "-", a FUSE mount's subtype when it
// has one ("fuse.fusefat", "fuseblk.ntfs-3g").
std::string typeOf(std::istringstream& fields) {
  std::string field;
  while (fields >> field && field != "-") {
  }
  if (!(fields >> field)) return "";
  if (field.starts_with("fuse") && field.find('.') != std::string::npos)
    return field.substr(field.find('.') + 1);
  return field;
}

}  // namespace

long timeStepOfType(const std::string& mountinfo, dev_t device) {
  std::ifstream table(mountinfo);
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
    return stepOf(typeOf(fields));
  }
  return kNanosecond;
}

long keptTimeStep(dev_t device) {
  static std::mutex mutex;
  static std::vector<std::pair<dev_t, long>> known;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [seen, step] : known)
    if (seen == device) return step;
  long step = timeStepOfType("/proc/self/mountinfo", device);
  known.emplace_back(device, step);
  return step;
}

}  // namespace zelnor
