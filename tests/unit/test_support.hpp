// What several unit tests need around the code under test: environment
// variables set for one test, a scratch folder, and streams to capture output.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quoll::testing {

// Sets (or, with nullopt, unsets) environment variables and puts the old
// values back when destroyed, last change first.
class ScopedEnv {
 public:
  using Vars = std::initializer_list<std::pair<const char*, std::optional<std::string>>>;
  ScopedEnv() = default;
  explicit ScopedEnv(Vars vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Clears every variable that could send a request through a proxy (the
// loopback test server must be reached directly), for the object's lifetime.
class ProxyEnv : public ScopedEnv {
 public:
  ProxyEnv() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      Set(n, std::nullopt);
    }
  }
};

// A fresh folder under the system's temporary directory, removed with all it
// holds (even where a test took permissions away) when destroyed.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "quoll-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    EXPECT_FALSE(dir_.empty()) << "mkdtemp " << tmpl;
  }
  ~ScopedTempDir() {
    if (dir_.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& rel) const {
    return (std::filesystem::path(dir_) / rel).string();
  }

 private:
  std::string dir_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Permission bits of the file at path.
inline unsigned FileMode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A test fixture with a scratch folder and umask 022 (both undone after).
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    tmp_.emplace("quoll-unit");
    dir_ = tmp_->dir();
  }
  void TearDown() override {
    tmp_.reset();
    ::umask(old_umask_);
  }
  std::string Path(const std::string& rel) const { return tmp_->Path(rel); }
  // Names in the folder, sorted, to catch leftover temporary files.
  std::vector<std::string> Entries(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Path(rel))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static void Write(const std::string& path, const std::string& text) { WriteFile(path, text); }
  static std::string Read(const std::string& path) { return ReadFile(path); }
  static unsigned Mode(const std::string& path) { return FileMode(path); }

  std::string dir_;

 private:
  std::optional<ScopedTempDir> tmp_;
  mode_t old_umask_ = 0;
};

// Everything written to f, which is then closed.
inline std::string Slurp(std::FILE* f) {
  std::string s;
  std::fflush(f);
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Two temporary files standing in for standard output and standard error.
struct CapturedStreams {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CapturedStreams() { EXPECT_TRUE(out != nullptr && err != nullptr); }
  ~CapturedStreams() {
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
  }
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;
  // What was written so far; the streams are closed after this.
  std::pair<std::string, std::string> Take() {
    std::pair<std::string, std::string> r{Slurp(out), Slurp(err)};
    out = err = nullptr;
    return r;
  }
};

}  // namespace quoll::testing
