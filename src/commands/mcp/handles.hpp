// The seal on the wait handles `quoll mcp` gives to clients, and the waits
// cancelled through them. Both outlive the process: a handle resolves in a
// later server, and a cancelled one stays cancelled there.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quoll::commands::mcp {

class WaitHandles {
 public:
  // dir: where the seal's key and the cancelled handles are kept (made 0700
  // when missing). Without it the key is this process's own, and a handle
  // resolves only in the server that gave it.
  explicit WaitHandles(std::string dir);

  // body, sealed: "BODY.MAC".
  std::string Seal(std::string_view body);
  // The body of a sealed text this key made; nullopt for anything else.
  std::optional<std::string> Open(std::string_view sealed);

  // Remembers a handle as cancelled; only the most recent ones are kept.
  void Cancel(std::string_view handle);
  bool Cancelled(std::string_view handle);

 private:
  const std::string& Key();

  std::string dir_;
  std::once_flag once_;
  std::string key_;
  std::mutex mu_;
};

}  // namespace quoll::commands::mcp
