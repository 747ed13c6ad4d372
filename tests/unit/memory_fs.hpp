// A file system and a keyring in memory for in-process command tests: files are
// a map from path to content, and each step can be told to fail.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "auth/store.hpp"
#include "config/fs.hpp"

namespace quoll::testing {

// Everything a test sets up or checks is public. Directories and file modes are not modelled:
// MkdirAll records nothing, and the mode arguments are ignored.
class MemoryFileSystem final : public config::fs::FileSystem {
 public:
  std::map<std::string, std::string> files;
  bool failMkdir = false, failLock = false, failWrite = false;
  // Number of Held objects alive now, so a test can see after a command that it gave its lock
  // back.
  int locksHeld = 0;

  bool Missing(const std::string& path) const override { return !files.contains(path); }
  Result<std::string> ResolveLinks(const std::string& path) const override { return path; }
  // The limit is inclusive: a file of exactly max_bytes bytes is returned, one byte more is an
  // error.
  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) const override {
    auto it = files.find(path);
    if (it == files.end()) return Fail("open " + path + ": No such file or directory");
    if (it->second.size() > max_bytes) return Fail("read " + path + ": file is too large");
    return it->second;
  }
  Status MkdirAll(const std::string& dir, mode_t) override {
    if (failMkdir) return Fail("mkdir " + dir + ": Permission denied");
    return {};
  }
  // The timeout and the clock are ignored. A second Lock succeeds at once and raises the count to
  // 2, so contention cannot be tested with this class.
  Result<std::unique_ptr<config::fs::FileLock>> Lock(const std::string& path,
                                                     std::chrono::milliseconds,
                                                     util::Clock&) override {
    if (failLock) return Fail("open lock " + path + ": Permission denied");
    return std::unique_ptr<config::fs::FileLock>(new Held(locksHeld));
  }
  void RemoveStaleTemps(const std::string&) override {}
  Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t) override {
    // Checked ahead of failWrite, so a command that writes without locking gets this message even
    // when the disk is also set to be full.
    if (locksHeld == 0) return Fail("write " + path + ": not under the lock");
    if (failWrite) return Fail("write " + path + ": No space left on device");
    files[path] = std::string(data);
    return {};
  }

 private:
  // Holds a reference to locksHeld, so the file system must outlive each lock it hands out.
  struct Held final : config::fs::FileLock {
    int& count;
    explicit Held(int& c) : count(c) { ++count; }
    ~Held() override { --count; }
  };
};

class MemoryKeyring final : public auth::Keyring {
 public:
  // Mutable because Set and Delete are const in the interface yet have to change the map.
  mutable std::map<std::string, std::string> entries;
  bool fail = false;

  Result<auth::GetResult> Get(const std::string& profile) const override {
    if (fail) return Fail("read keyring failed: no secret service");
    auto it = entries.find(profile);
    // A profile without an entry is a success with a default result; only `fail` gives an error.
    if (it == entries.end()) return auth::GetResult{};
    return auth::GetResult{it->second, true};
  }
  Status Set(const std::string& profile, const std::string& key) const override {
    if (fail) return Fail("no secret service");
    entries[profile] = key;
    return {};
  }
  Status Delete(const std::string& profile) const override {
    if (fail) return Fail("delete keyring entry failed: no secret service");
    // Deleting a profile that has no entry succeeds too.
    entries.erase(profile);
    return {};
  }
};

}  // namespace quoll::testing
