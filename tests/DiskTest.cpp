// Copies onto the disks people plug in and onto the usual Linux file systems, each made in an
// image file and mounted for the test: FAT and exFAT through the kernel's drivers where it has
// them, else through their FUSE drivers, NTFS through ntfs-3g, and ext4, XFS, btrfs and tmpfs.
// FAT and exFAT keep no owners, links or user xattrs, refuse some names and keep coarse times;
// whatever a disk can hold is copied, what it cannot is named, and a second run with -u copies
// nothing.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "DataPaths.h"
#include "TestSupport.h"
#include "faultinject/FaultFixture.h"

namespace zelnor::test {
namespace {

using namespace std::string_literals;

enum class Disk {
  kFat,
  kExfat,
  kNtfs,
  kNtfsWithoutStreams,
  kExt4,
  kExt4Casefold,  // directories marked with chattr +F fold case
  kXfs,
  kBtrfs,
  kTmpfs,
  kTmpfsCasefold  // mounted to fold case in directories marked +F
};

// Whether the running kernel mounts the type itself, once its module is loaded where it can be.
bool kernelMounts(const char* type) {
  auto listed = [type] {
    std::ifstream in("/proc/filesystems");
    for (std::string line; std::getline(in, line);)
      if (line.substr(line.find('\t') + 1) == type) return true;
    return false;
  };
  if (listed()) return true;
  std::string modprobe = findTool("modprobe");
  return !modprobe.empty() && runTool({modprobe, "-q", type}) == 0 && listed();
}

// A fresh file system of the given kind, in an image file beside path, mounted on a new
// directory at path for the life of the object; its loop device, if it needed one, is detached
// with it. Missing() says why this machine cannot mount it. Declare it inside the test, so that
// it is gone before the test's directory is removed.
class ScopedDisk {
 public:
  ScopedDisk(const std::string& path, Disk disk) : path_(path), image_(path + ".img") {
    if (mkdir(path.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
      return;
    }
    switch (disk) {
      case Disk::kFat:
        if (Make({"mkfs.vfat", "dosfstools"}, {}, 64 * kMiB))
          kernelMounts("vfat") ? MountLoop("vfat") : MountFuse("fusefat", "fusefat", {"-o", "rw+"});
        break;
      case Disk::kExfat:
        if (Make({"mkfs.exfat", "exfatprogs"}, {}, 64 * kMiB))
          kernelMounts("exfat") ? MountLoop("exfat") : MountExfatFuse();
        break;
      case Disk::kNtfs:
      case Disk::kNtfsWithoutStreams:
        if (Make({"mkntfs", "ntfs-3g"}, {"-F", "-Q", "-q"}, 64 * kMiB))
          MountFuse("ntfs-3g", "ntfs-3g",
                    disk == Disk::kNtfs ? std::vector<std::string>{}
                                        : std::vector<std::string>{"-o", "streams_interface=none"});
        break;
      case Disk::kExt4:
        if (Make({"mkfs.ext4", "e2fsprogs"}, {"-q", "-F"}, 64 * kMiB)) MountLoop("ext4");
        break;
      case Disk::kExt4Casefold:
        if (access("/sys/fs/ext4/features/casefold", F_OK) != 0) {
          missing_ = "this kernel's ext4 folds no case";
        } else if (Make({"mkfs.ext4", "e2fsprogs"}, {"-q", "-F", "-O", "casefold"}, 64 * kMiB)) {
          MountLoop("ext4");
        }
        break;
      case Disk::kXfs:
        if (Make({"mkfs.xfs", "xfsprogs"}, {"-q"}, 300 * kMiB)) MountLoop("xfs");
        break;
      case Disk::kBtrfs:
        if (Make({"mkfs.btrfs", "btrfs-progs"}, {"-q"}, 256 * kMiB)) MountLoop("btrfs");
        break;
      case Disk::kTmpfs:
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") == 0;
        if (!mounted_) missing_ = "cannot mount a tmpfs: "s + std::strerror(errno);
        break;
      case Disk::kTmpfsCasefold:
        if (access("/sys/fs/tmpfs/features/casefold", F_OK) != 0) {
          missing_ = "this kernel's tmpfs folds no case";
          break;
        }
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755,casefold") == 0;
        if (!mounted_) ADD_FAILURE() << "cannot mount a folding tmpfs: " << std::strerror(errno);
        break;
    }
  }

  ~ScopedDisk() {
    if (mounted_ && umount2(path_.c_str(), 0) != 0) {
      ADD_FAILURE() << "umount " << path_ << ": " << std::strerror(errno);
      (void)umount2(path_.c_str(), MNT_DETACH);  // released once no longer busy
    }
    // Detached now, or, while the FUSE driver that held it is still ending, once it closes it.
    if (!loop_.empty() && runTool({findTool("losetup"), "-d", loop_}) != 0)
      ADD_FAILURE() << "losetup -d " << loop_;
  }
  ScopedDisk(const ScopedDisk&) = delete;
  ScopedDisk& operator=(const ScopedDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Missing() const { return missing_; }

 private:
  struct Tool {
    const char* name;
    const char* package;
  };

  // Finds a tool, or says in Missing() which package brings it.
  std::string Find(const Tool& tool) {
    std::string path = findTool(tool.name);
    if (path.empty() && missing_.empty())
      missing_ = tool.name + " ("s + tool.package + ") is not installed";
    return path;
  }

  // Makes the file system in a sparse image of size bytes.
  bool Make(const Tool& mkfs, std::vector<std::string> options, off_t size) {
    std::string tool = Find(mkfs);
    if (tool.empty()) return false;
    int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool sized = fd >= 0 && ftruncate(fd, size) == 0;
    if (fd >= 0) close(fd);
    if (!sized) {
      ADD_FAILURE() << "cannot make " << image_ << ": " << std::strerror(errno);
      return false;
    }
    options.insert(options.begin(), tool);
    options.push_back(image_);
    if (runTool(options) != 0) {
      ADD_FAILURE() << tool << " failed on " << image_;
      return false;
    }
    return true;
  }

  bool HasLoopDevices() {
    if (access("/dev/loop-control", F_OK) == 0) return true;
    missing_ = "no loop device to mount an image on: /dev/loop-control is missing";
    return false;
  }

  void MountLoop(const char* type) {
    std::string mountTool = Find({"mount", "mount"});
    if (mountTool.empty() || !HasLoopDevices()) return;
    mounted_ = runTool({mountTool, "-t", type, "-o", "loop", image_, path_}) == 0;
    if (!mounted_) ADD_FAILURE() << "cannot loop-mount the " << type << " image " << image_;
  }

  bool HasFuse() {
    if (access("/dev/fuse", R_OK | W_OK) == 0) return true;
    missing_ = "no FUSE device (/dev/fuse) to mount through a FUSE driver";
    return false;
  }

  // The driver, given the image, mounts it and goes on in the background until unmounted.
  void MountFuse(const char* driver, const char* package, std::vector<std::string> options) {
    std::string tool = Find({driver, package});
    if (tool.empty() || !HasFuse()) return;
    std::vector<std::string> command = {tool, image_, path_};
    command.insert(command.end(), options.begin(), options.end());
    mounted_ = runTool(command) == 0;
    if (!mounted_) ADD_FAILURE() << driver << " cannot mount " << image_;
  }

  // exfat-fuse mounts block devices only: the image goes on a loop device of its own first.
  void MountExfatFuse() {
    std::string driver = Find({"mount.exfat-fuse", "exfat-fuse"});
    std::string losetup = Find({"losetup", "mount"});
    if (driver.empty() || losetup.empty() || !HasFuse() || !HasLoopDevices()) return;
    RunResult set = runProgram(losetup, {"--find", "--show", image_}, {.cwd = "/"});
    if (set.status != 0 || set.out.empty()) {
      ADD_FAILURE() << "losetup cannot attach " << image_ << ": " << set.err;
      return;
    }
    loop_ = set.out.substr(0, set.out.find('\n'));
    mounted_ = runTool({driver, loop_, path_}) == 0;
    if (!mounted_) ADD_FAILURE() << "exfat-fuse cannot mount " << loop_;
  }

  std::string path_;
  std::string image_;
  std::string loop_;  // the loop device attached here, if any
  bool mounted_ = false;
  std::string missing_;
};

struct DiskCase {
  const char* name;
  Disk disk;
  bool keepsLinks;    // symbolic and hard links
  bool keepsXattrs;   // user xattrs
  bool takesAnyName;  // FAT and exFAT refuse ':' and '?' among others
  bool faithful;      // owners, modes, ACLs and links as they were
};

void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.name; }

const DiskCase kFat = {"Fat", Disk::kFat, false, false, false, false};
const DiskCase kExfat = {"Exfat", Disk::kExfat, false, false, false, false};
const DiskCase kNtfs = {"Ntfs", Disk::kNtfs, true, true, true, false};
const DiskCase kNtfsWithoutStreams = {
    "NtfsWithoutStreams", Disk::kNtfsWithoutStreams, true, false, true, false};
const DiskCase kExt4 = {"Ext4", Disk::kExt4, true, true, true, true};
const DiskCase kExt4Casefold = {"Ext4Casefold", Disk::kExt4Casefold, true, true, true, true};
const DiskCase kXfs = {"Xfs", Disk::kXfs, true, true, true, true};
const DiskCase kBtrfs = {"Btrfs", Disk::kBtrfs, true, true, true, true};
const DiskCase kTmpfs = {"Tmpfs", Disk::kTmpfs, true, true, true, true};
const DiskCase kTmpfsCasefold = {"TmpfsCasefold", Disk::kTmpfsCasefold, true, true, true, true};

std::string caseName(const ::testing::TestParamInfo<DiskCase>& info) { return info.param.name; }

// The lines of a text, sorted.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The first line where two descriptions of trees differ, shortened, or "" when they do not.
std::string firstDifference(const std::string& copy, const std::string& source) {
  std::istringstream a(copy), b(source);
  std::string left, right;
  while (true) {
    bool more = static_cast<bool>(std::getline(a, left));
    if (more != static_cast<bool>(std::getline(b, right))) return "one tree has more lines";
    if (!more) return "";
    if (left != right) return left.substr(0, 200) + " | " + right.substr(0, 200);
  }
}

// The output of -u -v without its "not newer" reports.
std::string withoutNotNewer(const std::string& out) {
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.ends_with(" is not newer,") && !line.ends_with(" is not replaced"))
      kept += line + "\n";
  return kept;
}

// An access ACL giving nobody read access besides the owner's rw-, the group's r-- and others'
// r--, in its xattr form.
std::string aclForNobody() {
  std::string value = "\x02\0\0\0"s;
  auto entry = [&value](uint16_t tag, uint16_t perm, uint32_t id) {
    for (int i = 0; i < 2; ++i) value.push_back(static_cast<char>(tag >> (8 * i)));
    for (int i = 0; i < 2; ++i) value.push_back(static_cast<char>(perm >> (8 * i)));
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<char>(id >> (8 * i)));
  };
  entry(0x01, 6, 0xffffffff);
  entry(0x02, 4, kNobody);
  entry(0x04, 4, 0xffffffff);
  entry(0x10, 4, 0xffffffff);
  entry(0x20, 4, 0xffffffff);
  return value;
}

class DiskTest : public FaultFixture, public ::testing::WithParamInterface<DiskCase> {
 protected:
  // A home directory as users have one: documents (one named as Windows disks do not allow),
  // a git repository, a symbolic and a hard link, a big and a sparse file, a download carrying
  // its origin, a file with an ACL, a hidden file.
  void WriteHome() {
    MakeDir("home");
    MakeDir("home/Documents");
    WriteFile("home/Documents/report.txt", "the quarterly report\n");
    ASSERT_EQ(setxattr(Path("home/Documents/report.txt").c_str(), "system.posix_acl_access",
                       aclForNobody().data(), aclForNobody().size(), 0),
              0)
        << std::strerror(errno);
    ASSERT_EQ(link(Path("home/Documents/report.txt").c_str(),
                   Path("home/Documents/report (copy).txt").c_str()),
              0);
    WriteFile("home/Documents/notes: draft?.txt", "a draft\n");
    WriteFile("home/Documents/letter.odt", std::string(3000, 'l'));
    MakeDir("home/project", 0700);
    MakeDir("home/project/.git");
    WriteFile("home/project/.git/HEAD", "ref: refs/heads/main\n");
    WriteFile("home/project/.git/config", "[core]\n\tbare = false\n");
    MakeDir("home/project/.git/objects");
    MakeDir("home/project/.git/objects/ab");
    WriteFile("home/project/.git/objects/ab/cdef0123", "blob 4\0code"s, 0444);
    WriteFile("home/project/main.c", "int main(void) { return 0; }\n");
    MakeLink("main.c", "home/project/link-to-main");
    MakeDir("home/Downloads");
    std::string big;
    for (int i = 0; big.size() < 5 * kMiB; ++i) big += std::to_string(i) + "\n";
    WriteFile("home/Downloads/big.bin", big);
    WriteFile("home/Downloads/sparse.img", "");
    ASSERT_EQ(truncate(Path("home/Downloads/sparse.img").c_str(), 20 * kMiB), 0);
    {
      std::fstream sparse(Path("home/Downloads/sparse.img"), std::ios::in | std::ios::out);
      sparse.seekp(10 * kMiB);
      sparse << "data in the middle";
    }
    WriteFile("home/Downloads/page.html", "<html></html>\n");
    SetXattr("home/Downloads/page.html", "user.xdg.origin.url", "https://example.org/page");
    WriteFile("home/.profile", "PATH=$HOME/bin:$PATH\n");
  }

  // What a copy of the home tree onto the disk must say it lost, sorted.
  std::vector<std::string> Losses(bool again) const {
    const DiskCase& c = GetParam();
    std::vector<std::string> lines;
    if (!c.takesAnyName)
      lines.push_back("Zelnor: disk/home/Documents/notes: draft?.txt cannot be created");
    if (!c.keepsLinks)
      lines.push_back("Zelnor: making a symlink main.c at disk/home/project/link-to-main failed");
    // Once copied, a file is not copied again, so its loss is not said again.
    if (!c.keepsXattrs && !again) lines.push_back(" write attribute 'user.xdg.origin.url' failed");
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Every regular file of the source whose name the disk takes has its copy, byte for byte.
  void ExpectEveryFileCopied() {
    namespace fs = std::filesystem;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Path("home"))) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      std::string relative = fs::relative(entry.path(), Path(".")).string();
      if (!GetParam().takesAnyName && relative.find(':') != std::string::npos) {
        EXPECT_FALSE(Exists("disk/" + relative)) << relative;
        continue;
      }
      EXPECT_EQ(ReadFile("disk/" + relative), ReadFile(relative)) << relative;
    }
  }

  // No temporary name is left anywhere on the disk.
  void ExpectNoTemporary() {
    namespace fs = std::filesystem;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Path("disk")))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".zelnor-")) << entry.path();
  }

  // Describe() of the copy of the home tree, named as the source is, so the two compare: without
  // the creation times it was given (the xattr that keeps them, the last of a line) and the form
  // in which XFS also lists an ACL (a trusted xattr, which only user xattrs may follow).
  std::string DescribeCopy() const {
    std::string text = Describe("disk/home");
    for (size_t at = 0; (at = text.find("disk/home", at)) != std::string::npos;)
      text.erase(at, std::strlen("disk/"));
    for (const char* shown :
         {" trusted.SGI_ACL_FILE=", " trusted.SGI_ACL_DEFAULT=", " user.zelnor.crtime="})
      for (size_t at = 0; (at = text.find(shown, at)) != std::string::npos;)
        text.erase(at, std::min(text.find(" user.", at + 1), text.find('\n', at)) - at);
    return text;
  }
};

#define MOUNT_DISK(disk)                                       \
  REQUIRE_ROOT("mounting a file system");                      \
  ScopedDisk disk(Path("disk"), GetParam().disk);              \
  if (!disk.Missing().empty()) GTEST_SKIP() << disk.Missing(); \
  ASSERT_TRUE(disk.Mounted())

using HomeOntoDiskTest = DiskTest;

TEST_P(HomeOntoDiskTest, CopiesWhatTheDiskHoldsNamesWhatItCannotAndUpdatesNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(WriteHome());
  MOUNT_DISK(disk);
  const DiskCase& c = GetParam();
  RunResult first = Run({"-a", "home", "disk"}, {.timeLimit = 300});
  std::vector<std::string> lost = Losses(false);
  EXPECT_EQ(first.status, lost.empty() ? 0 : 1);
  EXPECT_EQ(sortedLines(first.out), lost);
  ExpectEveryFileCopied();
  ExpectNoTemporary();
  EXPECT_EQ(Exists("disk/home/project/link-to-main"), c.keepsLinks);
  if (c.keepsLinks) {
    EXPECT_EQ(Lstat("disk/home/Documents/report.txt").st_ino,
              Lstat("disk/home/Documents/report (copy).txt").st_ino);
  }
  if (c.faithful) {
    EXPECT_EQ(firstDifference(DescribeCopy(), Describe("home")), "");
    EXPECT_LT(Lstat("disk/home/Downloads/sparse.img").st_blocks * 512, 1 * kMiB)
        << "the holes of the sparse file are kept";
  }

  struct stat before = Lstat("disk/home/Downloads/big.bin");
  RunResult second = Run({"-a", "-u", "-v", "home", "disk"}, {.timeLimit = 300});
  EXPECT_EQ(second.status, Losses(true).empty() ? 0 : 1);
  EXPECT_EQ(sortedLines(withoutNotNewer(second.out)), Losses(true)) << second.out;
  EXPECT_NE(second.out.find("home/Downloads/big.bin is not newer,\n"), std::string::npos);
  struct stat after = Lstat("disk/home/Downloads/big.bin");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ExpectNoTemporary();
}

INSTANTIATE_TEST_SUITE_P(Disks, HomeOntoDiskTest,
                         ::testing::Values(kFat, kExfat, kNtfs, kExt4, kXfs, kBtrfs, kTmpfs),
                         caseName);

// A disk that keeps no user xattrs still gets the file: the first xattr it refused is named
// once, the others are still tried, the owner, mode and times still set, and the result is 1.
using AttributesOntoDiskTest = DiskTest;

TEST_P(AttributesOntoDiskTest, PlacesTheCopyAndNamesTheFirstAttributeItCannotKeep) {
  WriteFile("mx", "m\n");
  SetXattr("mx", "user.xdg.origin.url", "http://x");
  SetTimes("mx", {1700000000, 0}, {1700000000, 0});
  MOUNT_DISK(disk);
  RunResult plain = Run({"mx", "disk"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, " write attribute 'user.xdg.origin.url' failed\n");
  EXPECT_EQ(ReadFile("disk/mx"), "m\n");
  SetXattr("mx", "user.xdg.referrer.url", "http://y");
  RunResult preserved = Run({"-p", "-v", "mx", "disk/my"});
  EXPECT_EQ(preserved.status, 1);
  EXPECT_EQ(std::count(preserved.out.begin(), preserved.out.end(), '\n'), 2) << preserved.out;
  EXPECT_TRUE(preserved.out.starts_with(" write attribute 'user.xdg.")) << preserved.out;
  EXPECT_TRUE(preserved.out.ends_with("mx -> disk/my\n")) << preserved.out;
  EXPECT_EQ(ReadFile("disk/my"), "m\n");
  // fusefat gives a file the time of its rename: the copy gets its times again once placed.
  EXPECT_EQ(Lstat("disk/my").st_mtim.tv_sec, 1700000000);
  ExpectNoTemporary();
}

INSTANTIATE_TEST_SUITE_P(Disks, AttributesOntoDiskTest,
                         ::testing::Values(kFat, kExfat, kNtfsWithoutStreams), caseName);

// A driver that gives every file the time of its rename (fusefat) does so to each copy of a run:
// each gets its times again once placed, not only the first.
using RenameTimesOntoDiskTest = DiskTest;

TEST_P(RenameTimesOntoDiskTest, EveryCopyGetsItsTimesAgain) {
  constexpr int kFiles = 12;
  std::vector<std::string> args = {"-p"};
  for (int file = 0; file < kFiles; ++file) {
    std::string name = "f" + std::to_string(file);
    WriteFile(name, name + "\n");
    SetTimes(name, {1700000000, 0}, {1700000000 + 2 * file, 0});  // FAT keeps even seconds
    args.push_back(name);
  }
  MOUNT_DISK(disk);
  args.push_back("disk");
  RunResult result = Run(args);
  EXPECT_EQ(result.status, 0) << result.out;
  for (int file = 0; file < kFiles; ++file) {
    struct stat copy = Lstat("disk/f" + std::to_string(file));
    EXPECT_EQ(copy.st_mtim.tv_sec, 1700000000 + 2 * file) << file;
  }
  ExpectNoTemporary();
}

INSTANTIATE_TEST_SUITE_P(Disks, RenameTimesOntoDiskTest, ::testing::Values(kFat), caseName);

// A plain file of root's onto a disk whose driver implements no owners (fusefat) or that has
// neither unnamed files, renames that never replace, nor links (exFAT): copied, the second onto
// the same disk too, and replaced when copied again.
using PlainFileOntoDiskTest = DiskTest;

TEST_P(PlainFileOntoDiskTest, CopiesAndReplacesIt) {
  WriteFile("plain.txt", "plain\n", 0640);
  WriteFile("other.txt", "other\n");
  MOUNT_DISK(disk);
  for (const char* name : {"plain.txt", "other.txt"}) {
    RunResult result = Run({name, "disk"});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.out, "") << name;
    EXPECT_EQ(ReadFile("disk/"s + name), ReadFile(name));
  }
  WriteFile("plain.txt", "plain, again\n");
  RunResult again = Run({"-v", "plain.txt", "disk"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "disk/plain.txt is removed\nplain.txt -> disk/plain.txt\n");
  EXPECT_EQ(ReadFile("disk/plain.txt"), "plain, again\n");
  ExpectNoTemporary();
}

INSTANTIATE_TEST_SUITE_P(Disks, PlainFileOntoDiskTest, ::testing::Values(kFat, kExfat, kNtfs),
                         caseName);

// A sparse file onto a disk that keeps no holes, whose clusters held another file's bytes:
// the copy reads as zeros where the source has holes (fusefat leaves a gap that a write beyond
// the end opened as the disk had it).
using SparseOntoDiskTest = DiskTest;

TEST_P(SparseOntoDiskTest, ReadsZerosWhereTheSourceHasHoles) {
  constexpr off_t kSize = 4 * kMiB;
  WriteFile("sparse.img", "");
  ASSERT_EQ(truncate(Path("sparse.img").c_str(), kSize), 0);
  {
    std::fstream sparse(Path("sparse.img"), std::ios::in | std::ios::out);
    sparse.seekp(kMiB);
    sparse << "data in the middle";
  }
  MOUNT_DISK(disk);
  // Every free cluster holds bytes other than zeros, freed for the copy to take.
  {
    std::ofstream junk(Path("disk/junk"));
    const std::string block(kMiB, '\xff');
    while (junk << block) {
    }
  }
  ASSERT_EQ(unlink(Path("disk/junk").c_str()), 0);
  RunResult result = Run({"sparse.img", "disk"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(ReadFile("disk/sparse.img") == ReadFile("sparse.img"))
      << "the copy differs from its source";
  ExpectNoTemporary();
}

INSTANTIATE_TEST_SUITE_P(Disks, SparseOntoDiskTest, ::testing::Values(kFat, kExfat, kNtfs),
                         caseName);

// -u onto a disk of coarse times: the copy's time is the source's cut to what the disk keeps
// (FAT 2 s, exFAT 10 ms or whole seconds, NTFS 100 ns), and that counts as not older; a source
// touched later than the disk's step is copied again.
using UpdateOntoDiskTest = DiskTest;

TEST_P(UpdateOntoDiskTest, CopiesNothingTwiceButANewerSource) {
  MakeDir("src");
  WriteFile("src/a", "a\n");
  WriteFile("src/b", "b\n");
  // An odd second and a fraction finer than any of these disks keeps.
  SetTimes("src/a", {1700000001, 123456789}, {1700000001, 123456789});
  SetTimes("src/b", {1700000003, 999999999}, {1700000003, 999999999});
  MOUNT_DISK(disk);
  ASSERT_EQ(Run({"-a", "src", "disk"}).status, 0);
  RunResult second = Run({"-a", "-u", "-v", "src", "disk"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(withoutNotNewer(second.out), "") << second.out;
  EXPECT_EQ(sortedLines(second.out).size(), 4u) << second.out;
  WriteFile("src/a", "a, newer\n");
  SetTimes("src/a", {1700000004, 0}, {1700000004, 0});
  RunResult third = Run({"-a", "-u", "-v", "src", "disk"});
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(withoutNotNewer(third.out), "disk/src/a is removed\nsrc/a -> disk/src/a\n")
      << third.out;
  EXPECT_EQ(ReadFile("disk/src/a"), "a, newer\n");
}

INSTANTIATE_TEST_SUITE_P(Disks, UpdateOntoDiskTest, ::testing::Values(kFat, kExfat, kNtfs),
                         caseName);

// A second -a -u gives no directory its times again: each kept time is judged as the disk keeps
// it (FAT keeps no creation time and its access time is no time of the source's; exFAT keeps
// times in whole seconds through its FUSE driver; NTFS in 100 ns). Setting a directory's times
// fails in this run, but for one: a FUSE driver's disk is asked once whether it folds case, by a
// file made and removed in the first directory whose entries are compared, which moves that
// directory's time.
TEST_P(UpdateOntoDiskTest, GivesNoDirectoryItsTimesTwice) {
  MakeDir("src");
  MakeDir("src/a");
  MakeDir("src/a/b");
  MakeDir("src/c");
  WriteFile("src/a/b/f", "f\n");
  // An access time after the change time the setting gives, so that the copy's own listing of
  // a directory does not move it, with a fraction finer than any of these disks keeps.
  const struct timespec later = {time(nullptr) + 3600, 987654321};
  for (const char* directory : {"src/a/b", "src/a", "src/c", "src"})
    SetTimes(directory, later, {1700000001, 123456789});
  MOUNT_DISK(disk);
  ASSERT_EQ(Run({"-a", "src", "disk"}).status, 0);
  RunResult second =
      Run({"-a", "-u", "-v", "src", "disk"}, Faults("?futimens:2+:EIO,?utimensat:1+:EIO"));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(withoutNotNewer(second.out), "") << second.out;
  EXPECT_EQ(second.err, "");
}

// A tree holding names that differ only in case, onto a disk that folds case (FAT, exFAT, an
// ext4 or tmpfs directory marked +F): the first of each pair is copied, the second refused, never
// replacing the first, whether the directory is made by the run or is there already. Elsewhere
// both go.
class CaseOntoDiskTest : public DiskTest {
 protected:
  // The directory on the disk to copy into: the disk, or where ext4 or tmpfs folds only in
  // directories marked to, one so marked (while still empty, as the kernel requires).
  bool FoldsMarked() const {
    Disk disk = GetParam().disk;
    return disk == Disk::kExt4Casefold || disk == Disk::kTmpfsCasefold;
  }
  void MakeTarget(std::string* target) {
    *target = "disk";
    if (!FoldsMarked()) return;
    *target = "disk/folding";
    MakeDir(*target);
    int fd = open(Path(*target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int flags = 0;
    bool marked = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags |= FS_CASEFOLD_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    close(fd);
    ASSERT_TRUE(marked) << "chattr +F: " << std::strerror(errno);
  }
  bool Folds() const {
    Disk disk = GetParam().disk;
    return disk == Disk::kFat || disk == Disk::kExfat || FoldsMarked();
  }
};

TEST_P(CaseOntoDiskTest, RefusesTheSecondOfTwoNamesThatDifferOnlyInCase) {
  MakeDir("src");
  WriteFile("src/Makefile", "upper\n");
  WriteFile("src/makefile", "lower\n");
  WriteFile("src/other", "other\n");
  MakeDir("src/Docs");
  WriteFile("src/Docs/a", "a\n");
  MakeDir("src/docs");
  WriteFile("src/docs/b", "b\n");
  MOUNT_DISK(disk);
  std::string target;
  ASSERT_NO_FATAL_FAILURE(MakeTarget(&target));
  const bool folds = Folds();
  // Which of each pair the walk meets first.
  std::vector<std::string> order = WalkOrder("src");
  auto first = [&order](const std::string& a, const std::string& b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b) ? a
                                                                                               : b;
  };
  const std::string file = first("Makefile", "makefile"), dir = first("Docs", "docs");
  const std::string secondFile = file == "Makefile" ? "makefile" : "Makefile";
  const std::string secondDir = dir == "Docs" ? "docs" : "Docs";
  auto refusal = [&](const std::string& name) {
    return "Zelnor: will not overwrite just-created " + target + "/src/" + name + " with src/" +
           name + "\n";
  };
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "into the copy made before" : "into a directory it makes");
    RunResult result = Run({"-r", "src", target});
    std::vector<std::string> expected = {dir, file, "other"};
    if (folds) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, InWalkOrder("src", {{file, ""},
                                                {dir, ""},
                                                {"other", ""},
                                                {secondFile, refusal(secondFile)},
                                                {secondDir, refusal(secondDir)}}));
      EXPECT_EQ(ReadFile(target + "/src/" + file), ReadFile("src/" + file));
      EXPECT_EQ(List(target + "/src/" + dir), List("src/" + dir));
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "");
      expected = List("src");
      EXPECT_EQ(ReadFile(target + "/src/" + secondFile), ReadFile("src/" + secondFile));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(List(target + "/src"), expected);
  }
  // The same of operands copied into the disk, files and directories.
  RunResult operands =
      Run({"-r", "src/Makefile", "src/Docs", "src/makefile", "src/docs", "src/other", target});
  if (folds) {
    EXPECT_EQ(operands.status, 1);
    EXPECT_EQ(operands.out, "Zelnor: will not overwrite just-created " + target +
                                "/makefile with src/makefile\n"
                                "Zelnor: will not overwrite just-created " +
                                target + "/docs with src/docs\n");
    EXPECT_EQ(ReadFile(target + "/Makefile"), "upper\n");
    EXPECT_EQ(List(target + "/Docs"), std::vector<std::string>{"a"});
  } else {
    EXPECT_EQ(operands.status, 0);
    EXPECT_EQ(operands.out, "");
    EXPECT_EQ(ReadFile(target + "/makefile"), "lower\n");
  }
  ExpectNoTemporary();
}

// Names two levels down, in directories the walk meets after it learned at the top what the disk
// does, made by this copy or there from the one before.
TEST_P(CaseOntoDiskTest, RefusesTheSecondOfTwoNamesDeepInTheTree) {
  MakeDir("src");
  MakeDir("src/a");
  MakeDir("src/a/b");
  WriteFile("src/a/b/Name", "upper\n");
  WriteFile("src/a/b/name", "lower\n");
  MOUNT_DISK(disk);
  std::string target;
  ASSERT_NO_FATAL_FAILURE(MakeTarget(&target));
  std::vector<std::string> order = WalkOrder("src/a/b");
  const std::string first = order.at(0), second = order.at(1);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "into the copy made before" : "into a directory it makes");
    RunResult result = Run({"-r", "src", target});
    if (Folds()) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "Zelnor: will not overwrite just-created " + target + "/src/a/b/" +
                                second + " with src/a/b/" + second + "\n");
      EXPECT_EQ(ReadFile(target + "/src/a/b/" + first), ReadFile("src/a/b/" + first));
      EXPECT_EQ(List(target + "/src/a/b"), std::vector<std::string>{first});
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(List(target + "/src/a/b"), (std::vector<std::string>{"Name", "name"}));
    }
  }
  ExpectNoTemporary();
}

INSTANTIATE_TEST_SUITE_P(Disks, CaseOntoDiskTest,
                         ::testing::Values(kFat, kExfat, kExt4Casefold, kExt4, kTmpfs,
                                           kTmpfsCasefold),
                         caseName);

}  // namespace
}  // namespace zelnor::test
