// Consent to a destructive tool, given by the person at the client: the form
// that tells them what the call will do, and the sealed state that carries a
// pending question through the client and back without the client (or the
// model behind it) being able to alter, reuse or re-aim it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace quoll::commands::mcp {

// Who may consent to a destructive tool (`quoll mcp --destructive`).
enum class DestructivePolicy {
  Ask,       // the person, through a form the client shows; refused when it cannot show one
  Argument,  // the caller, by "confirm": true
  Refuse,    // nobody
};

// One thing a destructive call acts on, as the platform describes it now.
struct Target {
  std::string id;
  std::string name;    // "" when the platform did not say
  std::string status;  // "" when the platform did not say (or it has none)
  bool found = true;
};

// The question put to the person: the message stating the effect, and the form.
json::Value ConsentRequest(std::string_view tool, const std::vector<Target>& targets);
// True when a form answer is a yes: accepted, with the box ticked.
bool Accepted(const json::Value& elicit_result);
// The action of a form answer ("accept", "decline", "cancel"; "" when malformed).
std::string ActionOf(const json::Value& elicit_result);

// Seals pending questions with a key that only this process holds, made when it
// starts: a state outlives neither the process nor its expiry, and is taken once.
class ConsentSeal {
 public:
  ConsentSeal();

  std::string Issue(std::string_view tool, const json::Object& args, int64_t now_ms,
                    int64_t ttl_ms);

  enum class Verdict { Good, Altered, Expired, Replayed, OtherCall };
  // Checks a state sent back with the call it came from, and takes it on success.
  Verdict Redeem(std::string_view state, std::string_view tool, const json::Object& args,
                 int64_t now_ms);

 private:
  std::string key_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, int64_t> taken_;  // nonce -> expiry, dropped once expired
};

// Base64 with the URL-safe alphabet, without padding, and back (nullopt: not such text).
std::string Base64Url(std::string_view in);
std::optional<std::string> FromBase64Url(std::string_view in);

// The arguments a consent binds: all but the consent argument itself.
std::string BoundArguments(const json::Object& args);

}  // namespace quoll::commands::mcp
