// The fixture and fixed texts the config tests share.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "test_support.hpp"

namespace quoll::config {

using quoll::testing::ScopedEnv;

// None of the QUOLL_ variables that override the file, for the object's lifetime.
class NoQuollEnv : public ScopedEnv {
 public:
  NoQuollEnv() {
    for (const char* n :
         {"QUOLL_BASE_URL", "QUOLL_API_KEY", "QUOLL_TIMEOUT", "QUOLL_RETRY", "QUOLL_CONCURRENCY"}) {
      Set(n, std::nullopt);
    }
  }
};

// A scratch folder for config files.
class TempDir : public quoll::testing::TempDirTest {
 protected:
  Manager MustManager(const std::string& path) {
    auto m = Manager::NewManager(path);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
};

inline constexpr std::string_view kFirstRun =
    "current: prod\n"
    "profiles:\n"
    "    prod:\n"
    "        base_url: \"\"\n"
    "        api_key: \"\"\n"
    "        timeout: 30s\n"
    "        retry: 3\n"
    "        concurrency: 4\n";

}  // namespace quoll::config
