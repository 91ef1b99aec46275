// The ways one copy can run: its files staged unnamed (O_TMPFILE) or under a temporary name (the
// fault library turns unnamed files away), on one CPU (no workers) or on all of them. A test of
// this fixture runs once in each way and must print, return and leave exactly the same.
#pragma once

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "faultinject/FaultFixture.h"

namespace zelnor::test {

struct CopyVariant {
  bool oneCpu;
  bool named;
};

inline const CopyVariant kCopyVariants[] = {
    {false, false}, {false, true}, {true, false}, {true, true}};

inline std::string describe(const CopyVariant& variant) {
  return std::string(variant.oneCpu ? "OneCpu" : "AllCpus") +
         (variant.named ? "NamedTemporary" : "Unnamed");
}
inline std::string copyVariantName(const ::testing::TestParamInfo<CopyVariant>& info) {
  return describe(info.param);
}
inline void PrintTo(const CopyVariant& variant, std::ostream* out) { *out << describe(variant); }

class CopyVariantTest : public FaultFixture, public ::testing::WithParamInterface<CopyVariant> {
 protected:
  // Runs zelnor in the way the parameter says, under the faults if any are given; a run that
  // stages no file does not miss the fault that turns unnamed files away.
  RunResult RunCopy(const std::vector<std::string>& args, RunOptions options = {},
                    std::string faults = "") {
    options.oneCpu = GetParam().oneCpu;
    if (GetParam().named)
      faults += std::string(faults.empty() ? "" : ",") + "?tmpfile:1+:EOPNOTSUPP";
    if (!faults.empty()) options = Faults(faults, options);
    return Run(args, options);
  }

  static bool Privileged() { return geteuid() == 0; }
};

}  // namespace zelnor::test
