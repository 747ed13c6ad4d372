// In-process command runs: a runtime over a config.yaml held in memory, and one
// way to run a command tree on a runtime and capture what it printed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "cli/command.hpp"
#include "commands/shared/runtime.hpp"
#include "config/config.hpp"
#include "memory_fs.hpp"

namespace quoll::testing {

inline constexpr const char* kMemoryConfigPath = "/home/u/.config/velmora/config.yaml";

// Writes `cfg` to `files`, loads it through a Manager on that file system and
// returns a runtime on profile `profile`, or null after a failed assertion.
inline std::shared_ptr<commands::shared::Runtime> MemoryRuntime(MemoryFileSystem& files,
                                                                const config::FileConfig& cfg,
                                                                const std::string& profile) {
  files.files[kMemoryConfigPath] = config::RenderYAML(cfg);
  auto mgr = config::Manager::NewManager(kMemoryConfigPath);
  EXPECT_TRUE(mgr.has_value());
  if (!mgr) return nullptr;
  mgr->SetFileSystem(files);
  EXPECT_TRUE(mgr->Load().has_value());
  auto rt = std::make_shared<commands::shared::Runtime>();
  rt->ConfigManager = std::make_unique<config::Manager>(std::move(*mgr));
  rt->ProfileName = profile;
  return rt;
}

struct CommandOutcome {
  int exit = 0;  // 0 for success, -1 for an error that carries no exit status
  std::string out, err;
};

// Runs args on the tree of cmd with rt as its runtime (the pre-run's part),
// capturing standard output and standard error.
inline CommandOutcome RunCommand(cli::Command& cmd, const cli::Args& args,
                                 std::shared_ptr<commands::shared::Runtime> rt) {
  commands::shared::AttachRuntime(cmd, std::move(rt));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status st = cli::Execute(cmd, args);
  CommandOutcome o;
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  o.exit = st ? 0 : st.error().exit_code().value_or(-1);
  return o;
}

}  // namespace quoll::testing
