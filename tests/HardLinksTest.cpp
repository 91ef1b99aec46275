// The claims of hard-link names, driven directly: jobs tell the names they looked at in any order,
// and walks of subtrees number theirs apart, and the claims are still made, and their copies
// handed on, in the walk's order, so that the first name the walk met is the one copied and every
// later name waits for that copy.
#include "HardLinks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelnor {
namespace {

// A regular file's status as a look at one of its names gives it.
struct statx fileOfNames(unsigned names, uint64_t inode) {
  struct statx status = {};
  status.stx_mode = S_IFREG | 0644;
  status.stx_nlink = names;
  status.stx_ino = inode;
  status.stx_dev_major = 8;
  status.stx_dev_minor = 1;
  return status;
}

// Writes its number to the log when it runs.
class Logged : public Job {
 public:
  Logged(int number, std::vector<int>* log) : number_(number), log_(log) {}
  void operator()(JobContext&) override { log_->push_back(number_); }

 private:
  int number_;
  std::vector<int>* log_;
};

// Keeps the jobs handed to it first, in the order they came, for the test to run.
class KeptJobs : public JobRunner {
 public:
  bool RunsApart() const override { return true; }
  std::shared_ptr<Lane> NewLane() override { return nullptr; }
  void Submit(const std::shared_ptr<Lane>&, std::unique_ptr<Job> job, size_t) override {
    jobs.push_back(std::move(job));
  }
  void SubmitFirst(std::unique_ptr<Job> job) override { jobs.push_back(std::move(job)); }
  bool TakesWalk() const override { return false; }
  void SubmitWalk(std::unique_ptr<Job> job) override { jobs.push_back(std::move(job)); }
  void HandBack(JobContext&, std::unique_ptr<Job> rest, size_t) override {
    jobs.push_back(std::move(rest));
  }

  std::vector<std::unique_ptr<Job>> jobs;
};

// What links hands on once the names first to end of the walk at order are told looked at.
std::vector<std::unique_ptr<Job>> Looked(HardLinks& links, const HardLinks::Cursor& order,
                                         uint64_t first, uint64_t end,
                                         std::vector<AwaitingClaim> awaiting) {
  KeptJobs kept;
  links.Looked(order.segment, first, end, std::move(awaiting), kept);
  return std::move(kept.jobs);
}

// What links hands on once the walk at order is done.
std::vector<std::unique_ptr<Job>> Ended(HardLinks& links, HardLinks::Cursor& order) {
  KeptJobs kept;
  links.End(order, kept);
  return std::move(kept.jobs);
}

class HardLinksTest : public ::testing::Test {
 protected:
  // The name numbered number, of a node of names names, to be claimed into claims_[number].
  AwaitingClaim Awaiting(uint64_t number, unsigned names, uint64_t inode) {
    return {fileOfNames(names, inode), &claims_[number],
            std::make_unique<Logged>(static_cast<int>(number), &log_)};
  }
  std::vector<int> RunAll(std::vector<std::unique_ptr<Job>> jobs) {
    std::vector<int> before = log_;
    JobContext context;
    for (const std::unique_ptr<Job>& job : jobs) (*job)(context);
    return std::vector<int>(log_.begin() + static_cast<long>(before.size()), log_.end());
  }

  HardLinkClaim claims_[8];
  std::vector<int> log_;
};

// Five names in the walk: 0 and 2 of node A, 1 a file of one name, 3 and 4 of node B. The jobs
// tell them last range first: nothing is claimed until the first range is told, and then every
// claim is made in the walk's order, the first name of each node being the one copied.
TEST_F(HardLinksTest, ClaimsNamesInTheWalksOrderWhenTheJobsTellThemOutOfOrder) {
  HardLinks links(true);
  HardLinks::Cursor walk = links.Start();
  for (uint64_t expected = 0; expected < 5; ++expected) ASSERT_EQ(HardLinks::Number(walk), expected);
  std::vector<AwaitingClaim> last;
  last.push_back(Awaiting(3, 2, 200));
  last.push_back(Awaiting(4, 2, 200));
  EXPECT_TRUE(Looked(links, walk, 3, 5, std::move(last)).empty());
  std::vector<AwaitingClaim> middle;
  middle.push_back(Awaiting(2, 2, 100));
  EXPECT_TRUE(Looked(links, walk, 1, 3, std::move(middle)).empty());
  for (int n : {2, 3, 4}) EXPECT_EQ(claims_[n].copy, nullptr) << "claimed before its turn: " << n;
  std::vector<AwaitingClaim> first;
  first.push_back(Awaiting(0, 2, 100));
  EXPECT_EQ(RunAll(Looked(links, walk, 0, 1, std::move(first))), (std::vector<int>{0, 2, 3, 4}));
  EXPECT_TRUE(claims_[0].first);
  EXPECT_FALSE(claims_[2].first);
  EXPECT_TRUE(claims_[3].first);
  EXPECT_FALSE(claims_[4].first);
  ASSERT_NE(claims_[0].copy, nullptr);
  ASSERT_NE(claims_[3].copy, nullptr);
  EXPECT_EQ(claims_[2].copy, claims_[0].copy);
  EXPECT_EQ(claims_[4].copy, claims_[3].copy);
  EXPECT_NE(claims_[0].copy, claims_[3].copy);
}

// Ranges told in an order that fills the gaps one by one: each tells what goes on as soon as
// every range before it is told, and no sooner.
TEST_F(HardLinksTest, HandsOnEachRangeOnceEveryRangeBeforeItIsTold) {
  HardLinks links(true);
  HardLinks::Cursor walk = links.Start();
  for (int i = 0; i < 4; ++i) HardLinks::Number(walk);
  std::vector<AwaitingClaim> third, first, fourth, second;
  third.push_back(Awaiting(2, 4, 7));
  first.push_back(Awaiting(0, 4, 7));
  fourth.push_back(Awaiting(3, 4, 7));
  second.push_back(Awaiting(1, 4, 7));
  EXPECT_TRUE(Looked(links, walk, 2, 3, std::move(third)).empty());
  EXPECT_EQ(RunAll(Looked(links, walk, 0, 1, std::move(first))), std::vector<int>{0});
  EXPECT_TRUE(Looked(links, walk, 3, 4, std::move(fourth)).empty());
  EXPECT_EQ(RunAll(Looked(links, walk, 1, 2, std::move(second))), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(claims_[0].first);
  for (int n : {1, 2, 3}) {
    EXPECT_FALSE(claims_[n].first) << n;
    EXPECT_EQ(claims_[n].copy, claims_[0].copy) << n;
  }
}

// A name the walk claims itself, an operand's between two trees, shares the copy of the node's
// name claimed in the tree before it, and the names of the tree after it share that copy too.
TEST_F(HardLinksTest, ANameClaimedByTheWalkBetweenTreesSharesTheirCopy) {
  HardLinks links(true);
  HardLinks::Cursor before = links.Start();
  ASSERT_EQ(HardLinks::Number(before), 0u);
  std::vector<AwaitingClaim> first;
  first.push_back(Awaiting(0, 3, 9));
  EXPECT_EQ(RunAll(Looked(links, before, 0, 1, std::move(first))), std::vector<int>{0});
  EXPECT_TRUE(Ended(links, before).empty());
  HardLinkClaim now = links.ClaimNow(fileOfNames(3, 9));
  EXPECT_FALSE(now.first);
  EXPECT_EQ(now.copy, claims_[0].copy);
  HardLinks::Cursor after = links.Start();
  ASSERT_EQ(HardLinks::Number(after), 0u);
  std::vector<AwaitingClaim> later;
  later.push_back(Awaiting(2, 3, 9));
  EXPECT_EQ(RunAll(Looked(links, after, 0, 1, std::move(later))), std::vector<int>{2});
  EXPECT_FALSE(claims_[2].first);
  EXPECT_EQ(claims_[2].copy, claims_[0].copy);
}

// A subtree's ranges with nothing to claim, told in order while the names before the subtree are
// not: a claim after them still waits for those. Once every segment is let go, a new walk's
// segment starts with nothing told or claimed, whichever segment it takes the place of.
TEST_F(HardLinksTest, RangesWithNothingToClaimKeepLaterClaimsInTheirTurn) {
  HardLinks links(true);
  HardLinks::Cursor walk = links.Start();
  ASSERT_EQ(HardLinks::Number(walk), 0u);
  HardLinks::Cursor before = walk;
  KeptJobs none;
  HardLinks::Cursor subtree = links.Branch(walk, none);
  HardLinks::Number(walk);
  for (int i = 0; i < 3; ++i) HardLinks::Number(subtree);
  EXPECT_TRUE(Looked(links, subtree, 0, 2, {}).empty());
  std::vector<AwaitingClaim> inside;
  inside.push_back(Awaiting(1, 2, 6));
  EXPECT_TRUE(Looked(links, subtree, 2, 3, std::move(inside)).empty());
  EXPECT_TRUE(Ended(links, subtree).empty());
  EXPECT_EQ(claims_[1].copy, nullptr) << "claimed before the names before the subtree";
  std::vector<AwaitingClaim> first;
  first.push_back(Awaiting(0, 2, 6));
  EXPECT_EQ(RunAll(Looked(links, before, 0, 1, std::move(first))), (std::vector<int>{0, 1}));
  EXPECT_TRUE(claims_[0].first);
  EXPECT_FALSE(claims_[1].first);
  EXPECT_EQ(claims_[1].copy, claims_[0].copy);
  EXPECT_TRUE(Looked(links, walk, 0, 1, {}).empty());
  EXPECT_TRUE(Ended(links, walk).empty());

  HardLinks::Cursor next = links.Start();
  HardLinks::Number(next);
  HardLinks::Number(next);
  std::vector<AwaitingClaim> later;
  later.push_back(Awaiting(3, 2, 8));
  EXPECT_TRUE(Looked(links, next, 1, 2, std::move(later)).empty());
  EXPECT_EQ(RunAll(Looked(links, next, 0, 1, {})), std::vector<int>{3});
  EXPECT_TRUE(claims_[3].first);
}

// A range with nothing to claim told before the range ahead of it in its segment: the claim in
// that earlier range, told next, is still made, and nothing waits once the walk ends.
TEST_F(HardLinksTest, ARangeWithNothingToClaimToldEarlyLeavesTheRangeAheadItsClaim) {
  HardLinks links(true);
  HardLinks::Cursor walk = links.Start();
  HardLinks::Number(walk);
  HardLinks::Number(walk);
  EXPECT_TRUE(Looked(links, walk, 1, 2, {}).empty());
  std::vector<AwaitingClaim> first;
  first.push_back(Awaiting(0, 2, 6));
  EXPECT_EQ(RunAll(Looked(links, walk, 0, 1, std::move(first))), std::vector<int>{0});
  EXPECT_TRUE(Ended(links, walk).empty());
}

// A walk numbers 0, hands a subtree to a walk of its own (its names 1 and 2 in the walk's
// order), then numbers 3, all names of one node. The names after the subtree are told first, the
// walk's first name last: nothing is claimed before it, then the subtree's names are, and the
// name after the subtree only once the subtree's walk has ended.
TEST_F(HardLinksTest, ClaimsTheNamesOfASubtreeWalkedApartInTheirPlaceInTheWalk) {
  HardLinks links(true);
  HardLinks::Cursor walk = links.Start();
  ASSERT_EQ(HardLinks::Number(walk), 0u);
  HardLinks::Cursor before = walk;
  KeptJobs none;
  HardLinks::Cursor subtree = links.Branch(walk, none);
  EXPECT_TRUE(none.jobs.empty());
  ASSERT_EQ(HardLinks::Number(walk), 0u);  // the first of the walk's names after the subtree
  std::vector<AwaitingClaim> last;
  last.push_back(Awaiting(3, 4, 5));
  EXPECT_TRUE(Looked(links, walk, 0, 1, std::move(last)).empty());
  EXPECT_TRUE(Ended(links, walk).empty());
  HardLinks::Number(subtree);
  HardLinks::Number(subtree);
  std::vector<AwaitingClaim> inside;
  inside.push_back(Awaiting(1, 4, 5));
  inside.push_back(Awaiting(2, 4, 5));
  EXPECT_TRUE(Looked(links, subtree, 0, 2, std::move(inside)).empty());
  std::vector<AwaitingClaim> first;
  first.push_back(Awaiting(0, 4, 5));
  EXPECT_EQ(RunAll(Looked(links, before, 0, 1, std::move(first))), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(claims_[3].copy, nullptr) << "claimed before the subtree's walk ended";
  EXPECT_EQ(RunAll(Ended(links, subtree)), std::vector<int>{3});
  EXPECT_TRUE(claims_[0].first);
  for (int n : {1, 2, 3}) {
    EXPECT_FALSE(claims_[n].first) << n;
    EXPECT_EQ(claims_[n].copy, claims_[0].copy) << n;
  }
}

// Once every name of a node is claimed, its entry is gone: a node of that identity met later (the
// inode used again by a new file) is a new group whose first name is copied.
TEST_F(HardLinksTest, ANodeWhoseNamesAreAllClaimedStartsAFreshGroup) {
  HardLinks links(true);
  HardLinkClaim a = links.ClaimNow(fileOfNames(2, 5));
  HardLinkClaim b = links.ClaimNow(fileOfNames(2, 5));
  HardLinkClaim c = links.ClaimNow(fileOfNames(2, 5));
  EXPECT_TRUE(a.first);
  EXPECT_FALSE(b.first);
  EXPECT_EQ(b.copy, a.copy);
  EXPECT_TRUE(c.first);
  EXPECT_NE(c.copy, a.copy);
}

// Without -a, and for a file of one name, nothing is kept together: every name is copied as a
// file of its own, in the walk's order still.
TEST_F(HardLinksTest, ClaimsNothingWhereNamesAreNotKeptTogether) {
  HardLinks off(false);
  EXPECT_FALSE(off.ToClaim(fileOfNames(2, 1)));
  HardLinks::Cursor walk = off.Start();
  for (int i = 0; i < 2; ++i) HardLinks::Number(walk);
  std::vector<AwaitingClaim> second, first;
  second.push_back(Awaiting(1, 2, 1));
  first.push_back(Awaiting(0, 2, 1));
  EXPECT_TRUE(Looked(off, walk, 1, 2, std::move(second)).empty());
  EXPECT_EQ(RunAll(Looked(off, walk, 0, 1, std::move(first))), (std::vector<int>{0, 1}));
  for (int n : {0, 1}) {
    EXPECT_EQ(claims_[n].copy, nullptr) << n;
    EXPECT_FALSE(claims_[n].first) << n;
  }
  HardLinks on(true);
  EXPECT_FALSE(on.ToClaim(fileOfNames(1, 1)));
  EXPECT_EQ(on.ClaimNow(fileOfNames(1, 1)).copy, nullptr);
}

// A later name waits for its first name's copy, however long that takes, and learns where it is;
// a first name that ends without its copy placed lets the later names go on to copy themselves.
TEST(SharedCopyTest, ALaterNameWaitsUntilTheFirstNameIsSettled) {
  HardLinks links(true);
  HardLinkClaim first = links.ClaimNow(fileOfNames(3, 11));
  HardLinkClaim later = links.ClaimNow(fileOfNames(3, 11));
  std::string path;
  NodeId node;
  bool placed = false;
  std::thread waiter([&] { placed = later.copy->WaitForCopy(&path, &node); });
  {
    FirstCopy copy(first);
    EXPECT_TRUE(copy.Wanted());
    copy.Placed("dst/a", NodeId{3, 44});
  }
  waiter.join();
  EXPECT_TRUE(placed);
  EXPECT_EQ(path, "dst/a");
  EXPECT_EQ(node, (NodeId{3, 44}));

  HardLinks other(true);
  HardLinkClaim unplaced = other.ClaimNow(fileOfNames(2, 12));
  HardLinkClaim waiting = other.ClaimNow(fileOfNames(2, 12));
  std::thread loser([&] { placed = waiting.copy->WaitForCopy(&path, &node); });
  {
    FirstCopy copy(unplaced);
    copy.Placed(nullptr, NodeId{3, 45});  // placed where no later name can be linked to it
  }
  loser.join();
  EXPECT_FALSE(placed);
}

}  // namespace
}  // namespace zelnor
