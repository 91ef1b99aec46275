// How many workers a copy gets, and how many transfer buffers they share: the CPUs where the
// processors are the limit, more where the file system waits on a server, two into btrfs, two for
// each allocation group into XFS (unless out of a server), none onto rotating disks or with one
// CPU, and never more than the descriptor limit allows.
#include "WorkerCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "storage/FileSystemKind.h"

namespace zelnor {
namespace {

using Kind = FileSystemKind;
constexpr Kind kCpu = Kind::kProcessorBound;
constexpr Kind kServer = Kind::kWaitsForServer;
constexpr Kind kTree = Kind::kOneTree;
constexpr Kind kGroups = Kind::kLockedGroups;

// The workers the build's waiting count gives under a descriptor bound, and their buffers on
// cpus CPUs: the cases hold for any count the build sets.
constexpr int waiting(int most) {
  return std::min(kWaitingWorkers, most) < 2 ? 0 : std::min(kWaitingWorkers, most);
}
constexpr int waitingBuffers(int cpus, int most) {
  return waiting(most) == 0 ? 0 : std::min(cpus, waiting(most));
}

struct PlanCase {
  const char* name;
  int cpus, most;
  bool rotates;
  Kind source, destination;
  int workers, buffers;
};

const PlanCase kPlans[] = {
    {"OneCpu", 1, 200, false, kCpu, kCpu, 0, 0},
    {"FifteenCpus", 15, 200, false, kCpu, kCpu, 15, 15},
    {"ManyCpusCapped", 256, 400, false, kCpu, kCpu, kMostCpuWorkers, kMostCpuWorkers},
    {"DescriptorsBoundCpus", 15, 5, false, kCpu, kCpu, 5, 5},
    {"DescriptorsLeaveOne", 15, 1, false, kCpu, kCpu, 0, 0},
    {"RotatingDisk", 15, 200, true, kCpu, kCpu, 0, 0},
    {"RotatingDiskUnderAServer", 15, 200, true, kServer, kCpu, 0, 0},
    {"IntoServer", 15, 200, false, kCpu, kServer, waiting(200), waitingBuffers(15, 200)},
    {"OutOfServer", 15, 200, false, kServer, kCpu, waiting(200), waitingBuffers(15, 200)},
    {"ServerOnOneCpu", 1, 200, false, kCpu, kServer, waiting(200), waitingBuffers(1, 200)},
    {"ServerBoundByDescriptors", 15, 20, false, kServer, kServer, waiting(20),
     waitingBuffers(15, 20)},
    {"IntoOneTree", 15, 200, false, kCpu, kTree, kOneTreeWorkers, kOneTreeWorkers},
    {"OutOfServerIntoOneTree", 15, 200, false, kServer, kTree, kOneTreeWorkers, kOneTreeWorkers},
    {"OutOfOneTree", 15, 200, false, kTree, kCpu, 15, 15},
    {"OneTreeOnOneCpu", 1, 200, false, kCpu, kTree, 0, 0},
};

class WorkerPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WorkerPlanTest, WorkersAndBuffersFollowWhatLimitsTheCopy) {
  const PlanCase& c = GetParam();
  WorkerPlan plan = planWorkers(c.cpus, c.most, c.rotates, c.source, c.destination, 0);
  EXPECT_EQ(plan.workers, c.workers);
  EXPECT_EQ(plan.buffers, c.buffers);
  EXPECT_LE(plan.buffers, std::min(c.cpus, kMostCpuWorkers));
}

INSTANTIATE_TEST_SUITE_P(Machines, WorkerPlanTest, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<PlanCase>& info) {
                           return info.param.name;
                         });

struct GroupsCase {
  const char* name;
  int cpus, most, groups;
  Kind source;
  int workers;
};

const GroupsCase kGroupPlans[] = {
    {"FourGroups", 15, 200, 4, kCpu, 8},
    {"SixteenGroups", 15, 200, 16, kCpu, 15},
    {"OneGroup", 15, 200, 1, kCpu, 2},
    {"GroupsNotKnown", 15, 200, 0, kCpu, 15},
    {"OneCpu", 1, 200, 4, kCpu, 0},
    {"DescriptorsBound", 15, 5, 4, kCpu, 5},
    {"GroupsBeyondAnyCount", 256, 400, INT_MAX, kCpu, kMostCpuWorkers},
    // Out of a server the copy waits on the server more than on the headers.
    {"OutOfServer", 15, 200, 4, kServer, waiting(200)},
};

class GroupsPlanTest : public ::testing::TestWithParam<GroupsCase> {};

TEST_P(GroupsPlanTest, TwoWorkersForEachAllocationGroupAtMost) {
  const GroupsCase& c = GetParam();
  WorkerPlan plan = planWorkers(c.cpus, c.most, false, c.source, kGroups, c.groups);
  EXPECT_EQ(plan.workers, c.workers);
  EXPECT_EQ(plan.buffers, std::min(c.cpus, c.workers));
}

INSTANTIATE_TEST_SUITE_P(Groups, GroupsPlanTest, ::testing::ValuesIn(kGroupPlans),
                         [](const ::testing::TestParamInfo<GroupsCase>& info) {
                           return info.param.name;
                         });

TEST(GroupsPlanTest, GroupsCountOnlyWhereTheKindLocksThem) {
  EXPECT_EQ(planWorkers(15, 200, false, kCpu, kCpu, 4).workers, 15);
  EXPECT_EQ(planWorkers(15, 200, false, kCpu, kTree, 4).workers, kOneTreeWorkers);
  EXPECT_EQ(planWorkers(15, 200, true, kCpu, kGroups, 4).workers, 0);
}

struct KindCase {
  const char* name;
  unsigned long type;
  Kind kind;
};

const KindCase kKinds[] = {
    {"Fuse", 0x65735546, kServer}, {"Nfs", 0x6969, kServer},       {"Smb2", 0xFE534D42, kServer},
    {"Cifs", 0xFF534D42, kServer}, {"NineP", 0x01021997, kServer}, {"Ceph", 0x00c36400, kServer},
    {"Btrfs", 0x9123683E, kTree},  {"Ext4", 0xEF53, kCpu},         {"Xfs", 0x58465342, kGroups},
    {"Tmpfs", 0x01021994, kCpu},   {"Overlay", 0x794c7630, kCpu},  {"Squashfs", 0x73717368, kCpu},
};

class FileSystemKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(FileSystemKindTest, KindFollowsTheType) {
  EXPECT_EQ(kindOf(GetParam().type), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Types, FileSystemKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           return info.param.name;
                         });

TEST(FileSystemKindPathTest, LocalAndMissingPathsAreProcessorBound) {
  EXPECT_EQ(kindOf("/proc"), kCpu);
  EXPECT_EQ(kindOf("/nonexistent/zelnor"), kCpu);
}

TEST(FileSystemKindPathTest, OnlyXfsHasAllocationGroups) {
  EXPECT_EQ(allocationGroupsOf("/proc"), 0);
  EXPECT_EQ(allocationGroupsOf("/nonexistent/zelnor"), 0);
}

}  // namespace
}  // namespace zelnor
