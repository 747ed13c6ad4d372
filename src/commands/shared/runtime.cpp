/*
 * Finds a run's API key, builds the client that sends it, and masks that key in log lines and
 * diagnostics. EnsureAPIClient takes the key from KeyOf and records it in keyInUse. The logger's
 * mask and the diagnostic sink read that field again for each line through KeysToConceal, so a key
 * that came from the keyring is masked too. The runtime hangs on the root command, where RuntimeOf
 * looks it up.
 */
#include "commands/shared/runtime.hpp"

#include <algorithm>
#include <memory>

#include "auth/store.hpp"
#include "cli/command.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/settings.hpp"
#include "commands/shared/terminal.hpp"
#include "util/strings.hpp"

namespace quoll::commands::shared {
void AttachRuntime(cli::Command& cmd, std::shared_ptr<Runtime> rt) {
  cmd.Root().context = std::move(rt);
}

// The pointer is borrowed from the root's context, so it must not outlive that.
Result<Runtime*> RuntimeOf(cli::Command& cmd) {
  // Only AttachRuntime sets the context of a quoll tree.
  auto* rt = static_cast<Runtime*>(cmd.Root().context.get());
  if (rt == nullptr) return Fail("runtime not initialized");
  return rt;
}

// Surrounding blanks are ignored when parsing, but the error quotes the text as given.
Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  auto d = cli::ParseDuration(util::TrimSpace(text));
  if (!d) return Fail("invalid timeout " + util::Quote(text));
  return *d;
}

std::string KeyOf(const std::string& name, const config::Profile& profile, auth::Keyring& keyring) {
  std::string key(util::TrimSpace(profile.APIKey));
  // A profile key of blanks only counts as missing and falls through to the keyring.
  if (key.empty()) {
    auto got = keyring.Get(name);
    if (got && got->found) key = std::string(util::TrimSpace(got->key));
  }
  return key;
}

std::vector<std::string> Runtime::KeysToConceal() const {
  std::vector<std::string> keys;
  // The two differ when the key came from the keyring: with an empty profile key and "abc" in use,
  // the result is just "abc".
  for (std::string_view key : {util::TrimSpace(Profile.APIKey), std::string_view(keyInUse)}) {
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.emplace_back(key);
    }
  }
  return keys;
}

Result<std::shared_ptr<client::Client>> Runtime::EnsureAPIClient() {
  return ensureAPIClientWithLogger(logger.get());
}

Result<std::shared_ptr<client::Client>> Runtime::ensureAPIClientWithLogger(log::Logger* l) {
  if (util::IsBlank(Profile.BaseURL)) {
    return Fail("base_url is empty, run config set base_url <url> first");
  }
  std::string key = KeyOf(ProfileName, Profile, *keyring);
  if (key.empty()) return Fail("api key is empty, run auth login --api-key <key> first");
  // CR or LF in a header value would start a header line of its own.
  if (config::KeyHasControl(key)) {
    return Fail("api key contains control characters, run auth login --api-key <key> again");
  }
  // Recorded before a client is built or returned, so masking knows the key before any request
  // carries it.
  keyInUse = key;
  // Only a client on the runtime's own logger is cached; the checks above run again even when the
  // cached one is returned.
  const bool own = l == logger.get();
  if (own && apiClient) return apiClient;
  // The key is about to go to a host nobody chose: a person is told which.
  if (!defaultURLNoticed && util::TrimSpace(Profile.BaseURL) == config::kDefaultBaseURL &&
      Resolved.origins[static_cast<size_t>(config::FindSetting("base_url") -
                                           config::Settings().data())] == config::Origin::Default) {
    defaultURLNoticed = true;
    Notice(*this,
           "profile " + util::Quote(ProfileName) +
               " names no base URL; requests go to the built-in default " +
               std::string(config::kDefaultBaseURL),
           NoticeFor::Person);
  }
  std::shared_ptr<client::Client> c =
      client::Client::New(Profile.BaseURL, key, "velmora-cli/dev", Timeout, Retry, l, clock);
  c->Share({Connections, Cookies});
  c->SetDiagnosticSink(Diagnostics());
  if (own) apiClient = c;
  return c;
}

void Runtime::SetLogger(std::unique_ptr<log::Logger> l) {
  logger = std::move(l);
  if (!logger) return;
  // A platform can echo the key where the client logs what it saw: a redirect's
  // target, a transport error naming the URL.
  logger->SetMask([this](json::Object& fields) {
    // Read per line, not once at setup: keyInUse stays empty until the first client is requested.
    const std::vector<std::string> keys = KeysToConceal();
    if (keys.empty()) return;
    for (auto& [name, value] : fields) ConcealKeys(value, keys);
  });
}

std::function<void(std::string_view line)> Runtime::Diagnostics() const {
  std::FILE* err = io.err;
  // The sink holds this unowned, so the runtime must outlive every client given it; the status
  // line is shared and kept alive.
  return [this, err, status = Line](std::string_view line) {
    status->Clear();
    std::string shown(line);
    ConcealKeys(shown, KeysToConceal());
    std::fwrite(shown.data(), 1, shown.size(), err);
    std::fflush(err);
  };
}

}  // namespace quoll::commands::shared
