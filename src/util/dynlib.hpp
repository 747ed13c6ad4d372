// Loads a shared library on first use and resolves its entry points, so a heavy
// library costs nothing until a command needs it. The library stays mapped for
// the life of the process.
#pragma once

#include <dlfcn.h>

#include <string>

namespace quoll::util {

class DynLib {
 public:
  // `label` names the library in errors: "load <label>: <why>".
  DynLib(const char* soname, std::string label) : label_(std::move(label)) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      err_ = "load " + label_ + ": " + (why != nullptr ? why : "unknown error");
    }
  }

  bool ok() const { return handle_ != nullptr && err_.empty(); }
  const std::string& error() const { return err_; }

  // Sets fn to the named symbol; false (and error() says which) when it is
  // missing or an earlier step failed.
  template <class F>
  bool Resolve(const char* name, F& fn) {
    if (!ok()) return false;
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) {
      err_ = "load " + label_ + ": missing symbol " + name;
      return false;
    }
    fn = reinterpret_cast<F>(sym);
    return true;
  }

 private:
  std::string label_;
  void* handle_ = nullptr;
  std::string err_;
};

}  // namespace quoll::util
