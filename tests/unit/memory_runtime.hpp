// An in-process runtime over a config.yaml held in memory, for command tests
// that run without a server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "commands/shared/runtime.hpp"
#include "config/config.hpp"
#include "memory_fs.hpp"

namespace quoll::testing {

inline constexpr const char* kMemoryConfigPath = "/home/u/.config/velmora/config.yaml";

// Writes `cfg` to `files`, loads it through a Manager on that file system and
// installs a runtime on profile `profile`. Returns the runtime, or null after
// a failed assertion.
inline commands::shared::Runtime* InstallMemoryRuntime(MemoryFileSystem& files,
                                                       const config::FileConfig& cfg,
                                                       const std::string& profile) {
  files.files[kMemoryConfigPath] = config::RenderYAML(cfg);
  auto mgr = config::Manager::NewManager(kMemoryConfigPath);
  EXPECT_TRUE(mgr.has_value());
  if (!mgr) return nullptr;
  mgr->SetFileSystem(files);
  EXPECT_TRUE(mgr->Load().has_value());
  auto rt = std::make_unique<commands::shared::Runtime>();
  rt->ConfigManager = std::make_unique<config::Manager>(std::move(*mgr));
  rt->ProfileName = profile;
  commands::shared::Runtime* raw = rt.get();
  commands::shared::SetRuntime(std::move(rt));
  return raw;
}

}  // namespace quoll::testing
