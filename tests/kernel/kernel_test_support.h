// What the kernel module tests share: the SoC model's event log as text and
// the golden traces it is held against.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/socmodel/socmodel.h"

namespace kerneltest {

// The SoC log's events of the categories in `mask`, with their virtual times
// when asked.
inline std::string trace(unsigned mask, bool withTime = false) {
  size_t n = socmodel_log_format(mask, withTime, nullptr, 0);
  std::string s(n + 1, '\0');
  socmodel_log_format(mask, withTime, s.data(), s.size());
  s.resize(n);
  return s;
}

inline std::string faults() { return trace(SOC_EV_FAULT); }

// Golden traces live in tests/kernel/golden; DFW_UPDATE_GOLDEN=1 rewrites them.
inline void expectGolden(const std::string& name, const std::string& actual) {
  std::string path = std::string(DFW_TESTS_DIR) + "/kernel/golden/" + name;
  if (std::getenv("DFW_UPDATE_GOLDEN")) {
    std::ofstream(path) << actual;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), actual) << "golden " << name;
}

}  // namespace kerneltest
