// API keys in the desktop keyring (Secret Service over the D-Bus session bus).
// libsystemd is loaded only when an operation runs.
#pragma once

#include <string>

#include "util/error.hpp"

namespace quoll::auth {

inline constexpr const char* kService = "velmora-cli";

struct GetResult {
  std::string key;
  bool found = false;
};

class Store {
 public:
  // Found: key and true. No entry: empty, false. Other failures:
  // "read keyring failed: <cause>".
  Result<GetResult> Get(const std::string& profile) const;
  // Creates or replaces the entry; failures as the keyring reports them.
  Status Set(const std::string& profile, const std::string& key) const;
  // Removes the entry; no entry is success. "delete keyring entry failed: <cause>".
  Status Delete(const std::string& profile) const;
};

inline Store NewStore() { return Store{}; }

// "profile:" + name
std::string keyName(const std::string& profile);

}  // namespace quoll::auth
