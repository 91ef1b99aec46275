// The ways one copy can run: its files staged unnamed (O_TMPFILE) or under a temporary name (the
// fault library turns unnamed files away), on one CPU (no workers) or on all of them. A test of
// this fixture runs once in each way and must print, return and leave exactly the same.
#pragma once

#include <unistd.h>

#include <ostream>
#include <string>
#include <tuple>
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

// The helpers of a test that runs in each way; Variant() says which.
class CopyVariantFixture : public FaultFixture {
 protected:
  virtual const CopyVariant& Variant() const = 0;

  // Runs zelnor in the way the parameter says, under the faults if any are given; a run that
  // stages no file does not miss the fault that turns unnamed files away.
  RunResult RunCopy(const std::vector<std::string>& args, RunOptions options = {},
                    std::string faults = "") {
    options.oneCpu = Variant().oneCpu;
    if (Variant().named)
      faults += std::string(faults.empty() ? "" : ",") + "?tmpfile:1+:EOPNOTSUPP";
    if (!faults.empty()) options = Faults(faults, options);
    return Run(args, options);
  }

  static bool Privileged() { return geteuid() == 0; }
};

class CopyVariantTest : public CopyVariantFixture,
                        public ::testing::WithParamInterface<CopyVariant> {
 protected:
  const CopyVariant& Variant() const override { return GetParam(); }
};

// A row of a table of cases, run in each way.
template <class Row>
class CopyVariantRowTest : public CopyVariantFixture,
                           public ::testing::WithParamInterface<std::tuple<CopyVariant, Row>> {
 protected:
  const CopyVariant& Variant() const override { return std::get<0>(this->GetParam()); }
  const Row& Case() const { return std::get<1>(this->GetParam()); }
};

// Every row in every way.
template <class Row, size_t size>
auto inEveryVariant(const Row (&rows)[size]) {
  return ::testing::Combine(::testing::ValuesIn(kCopyVariants), ::testing::ValuesIn(rows));
}

// The name of a row in one way, the row's own name given by name.
template <class Row>
std::string variantRowName(const ::testing::TestParamInfo<std::tuple<CopyVariant, Row>>& info,
                           const std::string& name) {
  return name + "_" + describe(std::get<0>(info.param));
}

}  // namespace zelnor::test
