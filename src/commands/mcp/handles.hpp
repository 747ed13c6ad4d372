// The seal on the wait handles `quoll mcp` gives to clients, and the waits
// cancelled through them. Both outlive the process: a handle resolves in a
// later server, and a cancelled one stays cancelled there.
#pragma once

#include <functional>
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
  // notice: told once, as one line, when the key cannot be kept there, and so
  // why the handles given will not resolve after a restart.
  explicit WaitHandles(std::string dir, std::function<void(std::string_view line)> notice = {});

  // body, sealed: "BODY.MAC".
  std::string Seal(std::string_view body);
  // The body of a sealed text this key made; nullopt for anything else.
  std::optional<std::string> Open(std::string_view sealed);
  // What a handle may say of a secret it is bound to: a digest under the seal's
  // key, which names the secret without letting anyone who sees it try guesses.
  std::string Fingerprint(std::string_view secret);

  // Remembers a handle as cancelled; only the most recent ones are kept.
  void Cancel(std::string_view handle);
  bool Cancelled(std::string_view handle);

 private:
  const std::string& Key();

  std::string dir_;
  std::function<void(std::string_view line)> notice_;
  std::once_flag once_;
  std::string key_;
  std::mutex mu_;
};

}  // namespace quoll::commands::mcp
