/*
 * Words the question put to a person before tasks or projects are stopped or deleted, reads the
 * answer, and seals the pending call into a state that can be redeemed once. ConsentRequest builds
 * the form and Accepted judges the reply. ConsentSeal::Issue signs the tool, a digest of the
 * arguments and an expiry with a key drawn per object, and Redeem compares a state with the call
 * now made, so both must use the same ConsentSeal. Its mutex guards the nonce counter and the
 * redeemed nonces.
 */
#include "commands/mcp/consent.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "json/codec.hpp"
#include "util/random.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"

namespace quoll::commands::mcp {
namespace {

// A character's position is its 6-bit value in both directions. The dot is not in the set, which
// lets Issue use it as the separator.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64Url(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(in[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(in[i + 1])} << 8) |
                       uint32_t{static_cast<uint8_t>(in[i + 2])};
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  // One or two bytes are left, and no padding is written: one byte gives two characters, two bytes
  // give three. For "M" (77) the top six bits are 19 and the next six are 16, so the result is
  // "TQ".
  if (i < in.size()) {
    uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (i + 1 < in.size()) v |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (i + 1 < in.size()) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> FromBase64Url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* at = std::strchr(kAlphabet, c);
    // strchr also finds the terminating zero, so a zero byte needs its own test or it would decode
    // as 64.
    if (c == '\0' || at == nullptr) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    // The mask drops older bits still in acc. "TQ" gives 19 * 64 + 16 = 1232 in 12 bits; shifted
    // right by 4 that is 77, "M", and the 4 bits left over are ignored.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

namespace {

std::string_view Raw(const util::Digest256& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

struct Effect {
  std::string_view verb;  // the question's first word
  std::string_view kind;  // what is acted on
  std::string_view lost;  // what the person loses
};

// Any tool not matched here gets the wording for deleting a task, so one with another effect needs
// its own branch.
Effect EffectOf(std::string_view tool) {
  if (tool == "task_stop" || tool == "task_batch_stop") {
    return {"Stop", "task",
            "The training run ends now; what it has not saved in a checkpoint is lost."};
  }
  if (tool == "project_delete") {
    return {"Delete", "project",
            "The project and its tasks are removed from the platform; this cannot be undone."};
  }
  return {"Delete", "task",
          "The task is removed from the platform with its logs, checkpoints and charts; this "
          "cannot be undone."};
}

std::string Describe(std::string_view kind, const Target& t) {
  std::string s = std::string(kind) + " " + util::Quote(t.id);
  if (!t.found) return s + " (the platform does not know it)";
  if (!t.name.empty()) s += " named " + util::Quote(t.name);
  if (!t.status.empty()) s += ", now " + t.status;
  return s;
}

}  // namespace

json::Value ConsentRequest(std::string_view tool, const std::vector<Target>& targets) {
  const Effect e = EffectOf(tool);
  std::string what;
  if (targets.size() == 1) {
    what = std::string(e.verb) + " " + Describe(e.kind, targets[0]) + "?";
  } else {
    what = std::string(e.verb) + " " + std::to_string(targets.size()) + " " + std::string(e.kind) +
           "s?";
    for (const Target& t : targets) what += "\n- " + Describe(e.kind, t);
  }
  std::string title =
      std::string(e.verb) + " " +
      (targets.size() == 1 ? std::string(e.kind) + " " + targets[0].id
                           : std::to_string(targets.size()) + " " + std::string(e.kind) + "s");
  json::Object box{{"type", "boolean"},
                   {"title", util::EscapeForTerminal(title, util::TerminalLayout::Cell)},
                   {"description", std::string(e.lost)},
                   {"default", false}};
  return json::Object{
      {"message", what + "\n" + std::string(e.lost)},
      {"requestedSchema", json::Object{{"type", "object"},
                                       {"properties", json::Object{{"confirm", std::move(box)}}},
                                       {"required", json::Array{"confirm"}}}}};
}

std::string ActionOf(const json::Value& r) {
  const json::Value* a = r.is_object() ? r.find("action") : nullptr;
  if (a == nullptr || !a->is_string()) return {};
  const std::string& s = a->as_string();
  return s == "accept" || s == "decline" || s == "cancel" ? s : std::string();
}

// Needs both the accept action and a confirm of true; a missing or non-boolean confirm counts as
// no. An action of "accept" also means r is an object, so find can be used on it.
bool Accepted(const json::Value& r) {
  if (ActionOf(r) != "accept") return false;
  const json::Value* content = r.find("content");
  const json::Value* box =
      content != nullptr && content->is_object() ? content->find("confirm") : nullptr;
  return box != nullptr && box->is_bool() && box->as_bool();
}

// Leaves confirm out so that the same call has one digest with or without it.
std::string BoundArguments(const json::Object& args) {
  json::Object bound = args;
  bound.erase("confirm");
  return json::Encode(json::Value(std::move(bound)));
}

ConsentSeal::ConsentSeal() : key_(32, '\0') {
  // Without the system's random source no state could be trusted: better that
  // the process does not start than that it seals with a guessable key.
  if (!util::SystemRandom(reinterpret_cast<unsigned char*>(key_.data()), key_.size())) {
    std::abort();
  }
}

std::string ConsentSeal::Issue(std::string_view tool, const json::Object& args, int64_t now_ms,
                               int64_t ttl_ms) {
  std::string nonce;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tells apart states issued for the same call in the same millisecond, so redeeming one does
    // not use up the other.
    nonce = std::to_string(++next_);
  }
  const json::Value payload =
      json::Object{{"tool", std::string(tool)},
                   {"args", util::Hex(util::Sha256Of(BoundArguments(args)))},
                   {"exp", now_ms + ttl_ms},
                   {"n", nonce}};
  const std::string body = Base64Url(json::Encode(payload));
  return body + "." + Base64Url(Raw(util::HmacSha256(key_, body)));
}

ConsentSeal::Verdict ConsentSeal::Redeem(std::string_view state, std::string_view tool,
                                         const json::Object& args, int64_t now_ms) {
  const size_t dot = state.find('.');
  if (dot == std::string_view::npos) return Verdict::Altered;
  const std::string_view body = state.substr(0, dot);
  const std::string mac = Base64Url(Raw(util::HmacSha256(key_, body)));
  if (!util::EqualInConstantTime(mac, state.substr(dot + 1))) return Verdict::Altered;
  // Sealed by this process: what it holds is as written.
  auto text = FromBase64Url(body);
  auto payload = text ? json::Decode(*text) : json::Decode("");
  if (!payload || !payload->is_object()) return Verdict::Altered;
  const json::Value* t = payload->find("tool");
  const json::Value* a = payload->find("args");
  const json::Value* exp = payload->find("exp");
  const json::Value* n = payload->find("n");
  if (t == nullptr || a == nullptr || exp == nullptr || n == nullptr || !t->is_string() ||
      !a->is_string() || !exp->is_number() || !n->is_string()) {
    return Verdict::Altered;
  }
  // Comes before the nonce is taken, so a state shown with the wrong call is not used up.
  if (t->as_string() != tool || a->as_string() != util::Hex(util::Sha256Of(BoundArguments(args)))) {
    return Verdict::OtherCall;
  }
  const int64_t expiry = exp->as_int();
  if (now_ms >= expiry) return Verdict::Expired;
  std::lock_guard<std::mutex> lock(mu_);
  // A nonce is dropped at the moment its state starts to count as expired. Issued at 1000 with a
  // ttl of 500, a state can be redeemed until 1499; from 1500 the check above turns it away, so
  // its nonce is no longer needed.
  for (auto it = taken_.begin(); it != taken_.end();) {
    it = it->second <= now_ms ? taken_.erase(it) : std::next(it);
  }
  // Test and insertion are one step under the lock, so of two threads redeeming the same state
  // only one gets Good.
  if (!taken_.emplace(n->as_string(), expiry).second) return Verdict::Replayed;
  return Verdict::Good;
}

}  // namespace quoll::commands::mcp
