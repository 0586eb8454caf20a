// Standard output of a piece of test code, with the firmware's debug output
// on (or, with debug false, off).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "frame/tqdebug.h"

namespace dfwtest {

template <typename Fn>
std::string debugOutput(bool debug, Fn fn) {
  if (debug) tqdebug_enable();
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  tqdebug_disable();
  return out;
}

template <typename Fn>
std::string debugOutput(Fn fn) {
  return debugOutput(true, fn);
}

}  // namespace dfwtest
