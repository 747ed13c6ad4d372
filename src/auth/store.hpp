// API keys in the desktop keyring (Secret Service over the D-Bus session bus).
// libsystemd is loaded only when an operation runs.
#pragma once

#include <string>

#include "auth/budget.hpp"
#include "util/error.hpp"

namespace quoll::auth {

inline constexpr const char* kService = "velmora-cli";

struct GetResult {
  std::string key;
  bool found = false;
};

// Where API keys are kept, one per profile. Commands reach it through the
// runtime, so tests can put an in-memory one in its place.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Found: key and true. No entry: empty, false. Other failures:
  // "read keyring failed: <cause>".
  [[nodiscard]] virtual Result<GetResult> Get(const std::string& profile) const = 0;
  // Creates or replaces the entry; failures as the keyring reports them.
  [[nodiscard]] virtual Status Set(const std::string& profile, const std::string& key) const = 0;
  // Removes the entry; no entry is success. "delete keyring entry failed: <cause>".
  [[nodiscard]] virtual Status Delete(const std::string& profile) const = 0;
};

// The desktop keyring (Secret Service). Each store is one invocation's: its
// operations share one time budget (a long-lived process gives each call a
// store of its own). Stores on several threads take turns on the process's one
// bus connection.
class Store final : public Keyring {
 public:
  [[nodiscard]] Result<GetResult> Get(const std::string& profile) const override;
  [[nodiscard]] Status Set(const std::string& profile, const std::string& key) const override;
  [[nodiscard]] Status Delete(const std::string& profile) const override;

 private:
  mutable sdbus::Budget budget_;
};

inline Store NewStore() { return Store{}; }
// The command line's Secret Service store.
Keyring& SystemKeyring();

// "profile:" + name
std::string keyName(const std::string& profile);

}  // namespace quoll::auth
