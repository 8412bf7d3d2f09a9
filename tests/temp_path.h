// Paths for files a test makes: unique to the process, so suites run at the
// same time by other builds or processes never share a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

namespace pelk::test {

// "<temp>/pelkusb-<token>-<suite>-<test><suffix>", the token drawn once per
// process.
inline std::filesystem::path TempPathForTest(const std::string &suffix) {
  static const std::string token = [] {
    std::random_device source;
    const std::uint64_t value = (std::uint64_t{source()} << 32) ^ source();
    return std::to_string(value);
  }();
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::filesystem::temp_directory_path() /
         ("pelkusb-" + token + "-" + info->test_suite_name() + "-" + info->name() + suffix);
}

}  // namespace pelk::test
