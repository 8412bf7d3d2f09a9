// Files a test makes: paths unique to the process, so suites run at the same
// time by other builds or processes never share a file, and reading one back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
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

// The whole file as bytes in a string; "" when it cannot be read.
inline std::string ReadText(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace pelk::test
