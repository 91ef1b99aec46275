// The rotating-disk rule on fake sysfs trees: each row builds the devices of a machine in a
// temporary directory, laid out as the kernel lays them out, and asks about one of them. A loop
// device's backing file is a real file in that directory, so the device the rule finds under it
// is that file's real device, which each row places where it wants in its tree.
#include "storage/DiskRotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Device directories below devices/, as sysfs names them. No real device has a major number
// this high, so the numbers of the fake devices never meet the real one of the backing file.
constexpr const char* kRotating =
    "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char* kRotating2 =
    "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdc";
constexpr const char* kSolid = "pci0000:00/0000:00:03.0/nvme/nvme0/nvme0n1";
constexpr const char* kVirtio = "pci0000:00/0000:00:02.0/virtio1/block/vda";
const dev_t kRotatingNumber = makedev(3000, 0);
const dev_t kRotating2Number = makedev(3000, 32);
const dev_t kSolidNumber = makedev(3001, 0);
const dev_t kVirtioNumber = makedev(3002, 0);
const dev_t kLoopNumber = makedev(3007, 0);
const dev_t kMapperNumber = makedev(3053, 0);
const dev_t kMdNumber = makedev(3009, 0);

// A sysfs tree under a directory of its own, and files that stand for loop devices' backing files.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::string& dir) : dir_(dir), root_(dir + "/sys") {}

  const std::string& Root() const { return root_; }

  // A device directory, with the word its queue/rotational holds ("" for a device with no queue);
  // returns the number it is listed under.
  dev_t Device(dev_t number, const std::string& path, const std::string& word) {
    std::string node = root_ + "/devices/" + path;
    MakeDirs(node);
    if (!word.empty()) {
      MakeDirs(node + "/queue");
      Write(node + "/queue/rotational", word + "\n");
    }
    List(number, path);
    return number;
  }
  // The partition named name of the device at disk.
  dev_t Partition(dev_t number, const std::string& disk, const std::string& name) {
    std::string node = root_ + "/devices/" + disk + "/" + name;
    MakeDirs(node);
    Write(node + "/partition", "1\n");
    List(number, disk + "/" + name);
    return number;
  }
  // A loop device reading and writing the file backingFile; it says it rotates.
  dev_t Loop(dev_t number, const std::string& name, const std::string& backingFile) {
    std::string path = "virtual/block/" + name;
    Device(number, path, "1");
    MakeDirs(root_ + "/devices/" + path + "/loop");
    Write(root_ + "/devices/" + path + "/loop/backing_file", backingFile + "\n");
    return number;
  }
  // A device-mapper or md device built on the devices at the paths given; it says it rotates.
  dev_t Stack(dev_t number, const std::string& name, const std::vector<std::string>& under) {
    std::string path = "virtual/block/" + name;
    Device(number, path, "1");
    std::string slaves = root_ + "/devices/" + path + "/slaves";
    MakeDirs(slaves);
    for (const std::string& device : under) {
      fs::path target = fs::path(root_ + "/devices/" + device).lexically_relative(slaves);
      Link(target, slaves + "/" + fs::path(device).filename().string());
    }
    return number;
  }

  // A regular file to back a loop device, and the device its file system lies on.
  std::string Image() {
    std::string image = dir_ + "/image";
    if (access(image.c_str(), F_OK) != 0) Write(image, "");
    return image;
  }
  dev_t ImageDevice() {
    struct stat st {};
    EXPECT_EQ(stat(Image().c_str(), &st), 0) << std::strerror(errno);
    return st.st_dev;
  }
  // A block device node numbered number, for a loop device that reads a device directly; empty
  // where this process may not make one.
  std::string BlockNode(const std::string& name, dev_t number) {
    std::string node = dir_ + "/" + name;
    if (mknod(node.c_str(), S_IFBLK | 0600, number) == 0) return node;
    EXPECT_EQ(errno, EPERM) << "mknod " << node << ": " << std::strerror(errno);
    return "";
  }

 private:
  // The link dev/block/MAJOR:MINOR that leads to a device's directory.
  void List(dev_t number, const std::string& path) {
    std::string numbers = root_ + "/dev/block";
    MakeDirs(numbers);
    std::string link =
        numbers + "/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
    Link(fs::path("../../devices/" + path), link);
  }
  static void MakeDirs(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    EXPECT_FALSE(error) << path << ": " << error.message();
  }
  static void Link(const fs::path& target, const std::string& link) {
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    EXPECT_TRUE(out.flush()) << path;
  }

  std::string dir_;
  std::string root_;
};

struct RotationCase {
  const char* name;
  // Builds the tree; returns the device asked about, or 0 to skip where a block device node
  // cannot be made.
  dev_t (*build)(FakeSysfs& sysfs);
  bool rotates;
};

void PrintTo(const RotationCase& c, std::ostream* out) { *out << c.name; }

const RotationCase kCases[] = {
    {"RotatingDisk", [](FakeSysfs& s) { return s.Device(kRotatingNumber, kRotating, "1"); }, true},
    {"SolidStateDisk", [](FakeSysfs& s) { return s.Device(kSolidNumber, kSolid, "0"); }, false},
    {"PartitionOfRotatingDisk",
     [](FakeSysfs& s) {
       s.Device(kRotatingNumber, kRotating, "1");
       return s.Partition(kRotatingNumber + 1, kRotating, "sda1");
     },
     true},
    {"PartitionOfSolidStateDisk",
     [](FakeSysfs& s) {
       s.Device(kSolidNumber, kSolid, "0");
       return s.Partition(kSolidNumber + 1, kSolid, "nvme0n1p1");
     },
     false},
    // A virtio disk says it rotates unless the host tells it otherwise.
    {"VirtioDisk", [](FakeSysfs& s) { return s.Device(kVirtioNumber, kVirtio, "1"); }, false},
    {"PartitionOfVirtioDisk",
     [](FakeSysfs& s) {
       s.Device(kVirtioNumber, kVirtio, "1");
       return s.Partition(kVirtioNumber + 1, kVirtio, "vda1");
     },
     false},
    {"DiskWithoutQueue", [](FakeSysfs& s) { return s.Device(kRotatingNumber, kRotating, ""); },
     false},
    {"LoopOverFileOnRotatingDisk",
     [](FakeSysfs& s) {
       s.Device(kRotatingNumber, kRotating, "1");
       s.Partition(s.ImageDevice(), kRotating, "sda1");
       return s.Loop(kLoopNumber, "loop0", s.Image());
     },
     true},
    {"LoopOverFileOnSolidStateDisk",
     [](FakeSysfs& s) {
       s.Device(s.ImageDevice(), kSolid, "0");
       return s.Loop(kLoopNumber, "loop0", s.Image());
     },
     false},
    {"LoopOverFileOnVirtioDisk",
     [](FakeSysfs& s) {
       s.Device(s.ImageDevice(), kVirtio, "1");
       return s.Loop(kLoopNumber, "loop0", s.Image());
     },
     false},
    // A tmpfs, a network or a FUSE file system has no block device under it.
    {"LoopOverFileWithoutBlockDevice",
     [](FakeSysfs& s) { return s.Loop(kLoopNumber, "loop0", s.Image()); }, false},
    {"LoopOverRemovedFile",
     [](FakeSysfs& s) {
       s.Device(s.ImageDevice(), kRotating, "1");
       return s.Loop(kLoopNumber, "loop0", s.Image() + ".gone (deleted)");
     },
     false},
    {"LoopWithoutBackingFile",
     [](FakeSysfs& s) { return s.Device(kLoopNumber, "virtual/block/loop0", "1"); }, false},
    {"PartitionOfLoop",
     [](FakeSysfs& s) {
       s.Device(s.ImageDevice(), kRotating, "1");
       s.Loop(kLoopNumber, "loop0", s.Image());
       return s.Partition(kLoopNumber + 1, "virtual/block/loop0", "loop0p1");
     },
     true},
    {"LoopOverRotatingBlockDevice",
     [](FakeSysfs& s) -> dev_t {
       s.Device(kRotatingNumber, kRotating, "1");
       std::string node = s.BlockNode("sda", kRotatingNumber);
       return node.empty() ? 0 : s.Loop(kLoopNumber, "loop0", node);
     },
     true},
    {"LoopOverLoopOverFileOnRotatingDisk",
     [](FakeSysfs& s) -> dev_t {
       s.Device(s.ImageDevice(), kRotating, "1");
       s.Loop(kLoopNumber + 1, "loop1", s.Image());
       std::string node = s.BlockNode("loop1", kLoopNumber + 1);
       return node.empty() ? 0 : s.Loop(kLoopNumber, "loop0", node);
     },
     true},
    {"LoopOverItself",
     [](FakeSysfs& s) -> dev_t {
       std::string node = s.BlockNode("loop0", kLoopNumber);
       return node.empty() ? 0 : s.Loop(kLoopNumber, "loop0", node);
     },
     false},
    {"MapperOverTwoRotatingDisks",
     [](FakeSysfs& s) {
       s.Device(kRotatingNumber, kRotating, "1");
       s.Partition(kRotatingNumber + 1, kRotating, "sda1");
       s.Device(kRotating2Number, kRotating2, "1");
       return s.Stack(kMapperNumber, "dm-0", {kRotating + "/sda1"s, kRotating2});
     },
     true},
    // A cache or a volume that spans a solid-state disk serves its busiest data from there.
    {"MapperOverRotatingAndSolidStateDisk",
     [](FakeSysfs& s) {
       s.Device(kRotatingNumber, kRotating, "1");
       s.Device(kSolidNumber, kSolid, "0");
       return s.Stack(kMapperNumber, "dm-0", {kRotating, kSolid});
     },
     false},
    {"MapperOverVirtioDisk",
     [](FakeSysfs& s) {
       s.Device(kVirtioNumber, kVirtio, "1");
       s.Partition(kVirtioNumber + 1, kVirtio, "vda1");
       return s.Stack(kMapperNumber, "dm-0", {kVirtio + "/vda1"s});
     },
     false},
    {"MdOverPartitionsOfRotatingDisks",
     [](FakeSysfs& s) {
       s.Device(kRotatingNumber, kRotating, "1");
       s.Partition(kRotatingNumber + 1, kRotating, "sda1");
       s.Device(kRotating2Number, kRotating2, "1");
       s.Partition(kRotating2Number + 1, kRotating2, "sdc1");
       return s.Stack(kMdNumber, "md0", {kRotating + "/sda1"s, kRotating2 + "/sdc1"s});
     },
     true},
    {"MapperOverMdOverRotatingDisks",
     [](FakeSysfs& s) {
       s.Device(kRotatingNumber, kRotating, "1");
       s.Device(kRotating2Number, kRotating2, "1");
       s.Stack(kMdNumber, "md0", {kRotating, kRotating2});
       return s.Stack(kMapperNumber, "dm-0", {"virtual/block/md0"});
     },
     true},
    {"MapperOverLoopOverFileOnRotatingDisk",
     [](FakeSysfs& s) {
       s.Device(s.ImageDevice(), kRotating, "1");
       s.Loop(kLoopNumber, "loop0", s.Image());
       return s.Stack(kMapperNumber, "dm-0", {"virtual/block/loop0"});
     },
     true},
    {"MapperListedUnderItself",
     [](FakeSysfs& s) { return s.Stack(kMapperNumber, "dm-0", {"virtual/block/dm-0"}); }, false},
    {"NetworkBlockDevice",
     [](FakeSysfs& s) { return s.Device(makedev(3043, 0), "virtual/block/nbd0", "1"); }, false},
    {"CompressedRamDisk",
     [](FakeSysfs& s) { return s.Device(makedev(3252, 0), "virtual/block/zram0", "1"); }, false},
    {"RamDiskWithoutQueue",
     [](FakeSysfs& s) { return s.Device(makedev(3003, 0), "virtual/block/ram0", ""); }, false},
    {"DeviceNotListed",
     [](FakeSysfs& s) {
       s.Device(kRotatingNumber, kRotating, "1");
       return makedev(0, 45);
     },
     false},
};

class DiskRotationTest : public test::TemporaryDirectoryTest,
                         public ::testing::WithParamInterface<RotationCase> {};

TEST_P(DiskRotationTest, RotatesOnlyWhenWhatHoldsTheDataRotates) {
  FakeSysfs sysfs(dir_);
  dev_t device = GetParam().build(sysfs);
  if (device == 0) GTEST_SKIP() << "making a block device node needs root";
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(rotates(sysfs.Root(), device), GetParam().rotates);
}

INSTANTIATE_TEST_SUITE_P(Devices, DiskRotationTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RotationCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace zelnor
