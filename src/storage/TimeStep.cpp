/*
 * Works out how coarsely a file system stores times and whether a stored time is a given one cut
 * to that step. The step comes from two sources: the type the mount table lists for a device,
 * cached for the whole process, and the zeros in a node's own times. keptAs accepts a match under
 * either.
 */
#include "storage/TimeStep.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace zelnor {

namespace {

constexpr long kExfatStep = 10000000;  // 10 ms

long stepOf(const std::string& type) {
  static const std::pair<const char*, long> kSteps[] = {
      {"vfat", 2 * kSecond}, {"msdos", 2 * kSecond}, {"fusefat", 2 * kSecond},
      {"exfat", kExfatStep}, {"ntfs", 100},          {"ntfs3", 100},
      {"ntfs-3g", 100},      {"lowntfs-3g", 100},
  };
  for (const auto& [name, step] : kSteps)
    if (type == name) return step;
  return kNanosecond;
}

// The type of a mount table line: the field after the lone "-", a FUSE mount's subtype when it
// has one ("fuse.fusefat", "fuseblk.ntfs-3g").
std::string typeOf(std::istringstream& fields) {
  std::string field;
  // Optional fields vary in number from line to line, so only the lone "-" marks where the type
  // follows.
  while (fields >> field && field != "-") {
  }
  if (!(fields >> field)) return "";
  if (field.starts_with("fuse") && field.find('.') != std::string::npos)
    return field.substr(field.find('.') + 1);
  return field;
}

// The time cut down to a whole number of steps.
struct timespec cutTo(const struct timespec& time, long step) {
  if (step < kSecond) return {time.tv_sec, time.tv_nsec - time.tv_nsec % step};
  const time_t seconds = step / kSecond;
  // Rounds toward the past before 1970 too: for -3 s and a 2 s step the remainder is -1, made 1,
  // giving -4; a plain % would give -2.
  return {time.tv_sec - ((time.tv_sec % seconds) + seconds) % seconds, 0};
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
  // Held while the table is read, so threads asking at once for a new device read it once.
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [seen, step] : known)
    if (seen == device) return step;
  long step = timeStepOfType("/proc/self/mountinfo", device);
  known.emplace_back(device, step);
  return step;
}

// The step stands for the type here and in keepsGivenCreationTime: a further type given 2 s or 10
// ms in stepOf would be treated as FAT or exFAT.
long keptAccessTimeStep(long step) {
  if (step == 2 * kSecond) return kNotKept;        // FAT
  return step == kExfatStep ? 2 * kSecond : step;  // exFAT
}

bool keepsGivenCreationTime(long step) { return step != 2 * kSecond && step != kExfatStep; }

long shownStep(const struct timespec& modification, const struct timespec& change) {
  if (modification.tv_nsec == 0) return kSecond;
  // Coarser first, since every multiple of 10 ms is one of 100 ns too.
  for (long step : {kExfatStep, 100L})
    if (modification.tv_nsec % step == 0 && change.tv_nsec % step == 0) return step;
  return kNanosecond;
}

bool keptAs(const struct timespec& time, const struct timespec& kept, long shown, long typeStep) {
  auto equal = [&kept](const struct timespec& t) {
    return t.tv_sec == kept.tv_sec && t.tv_nsec == kept.tv_nsec;
  };
  if (equal(time) || equal(cutTo(time, shown))) return true;
  // No coarser step can make a time of finer fraction the source's.
  if (kept.tv_nsec % 100 != 0) return false;
  // On FAT, 5 s is kept as 4 s: shown is only 1 s, and the type's 2 s explains the difference.
  return typeStep > shown && equal(cutTo(time, typeStep));
}

}  // namespace zelnor
