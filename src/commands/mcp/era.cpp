/*
 * Sorts requests into two protocol styles and shapes the replies to match. Admit reads the version
 * in a request's _meta: with one, it builds a Caller from that request alone; without one, or for
 * an initialize, it returns the Caller that Initialize stored. That stored Caller and the
 * negotiated version are the shared state, guarded by mu_, and until Initialize has run Admit
 * turns away versionless requests other than initialize and ping. Finish and FinishList then use
 * the Caller's stateless flag to decide whether a result gets the extra fields.
 */
#include "commands/mcp/era.hpp"

#include "commands/mcp/wire.hpp"

namespace quoll::commands::mcp {
namespace {

constexpr const char* kStateless = "2026-07-28";
// How long a client may keep the tool list: it changes only with the server's flags.
constexpr int64_t kListTtlMs = 3600000;

// A missing key and a value of the wrong type both give nullptr, so callers treat a malformed
// member as absent.
const json::Object* ObjectAt(const json::Object& o, const char* key) {
  const json::Value* v = o.find(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// What a capabilities object lets the server do. An elicitation capability
// without modes means forms; one naming only other modes does not.
void ReadCapabilities(const json::Object& caps, Caller& c) {
  // An empty elicitation object turns forms on, as does {"form": {}}; {"url": {}} alone leaves
  // them off.
  if (const json::Object* e = ObjectAt(caps, "elicitation")) {
    c.elicitation = e->empty() || e->find("form") != nullptr;
  }
  if (const json::Object* ext = ObjectAt(caps, "extensions")) {
    c.tasks = ext->find(kTasksExtension) != nullptr;
  }
}

std::string NameOf(const json::Object* info) {
  if (info == nullptr) return {};
  const json::Value* n = info->find("name");
  return n != nullptr && n->is_string() ? n->as_string() : std::string();
}

json::Object ServerInfo(const std::string& version) {
  return json::Object{{"name", "quoll"}, {"title", "quoll"}, {"version", version}};
}

json::Object Capabilities() {
  return json::Object{{"tools", json::Object{{"listChanged", false}}},
                      {"extensions", json::Object{{kTasksExtension, json::Object{}}}}};
}

}  // namespace

const std::vector<std::string>& EraAdapter::Versions() {
  // Order matters: Initialize takes index 0 to be the stateless revision and index 1 to be the
  // newest one a handshake can settle on.
  static const std::vector<std::string> kAll = {kStateless, "2025-11-25", "2025-06-18",
                                                "2025-03-26", "2024-11-05"};
  return kAll;
}

std::variant<Caller, json::Value> EraAdapter::Admit(const json::Value& id,
                                                    const std::string& method,
                                                    const json::Object& params) {
  const json::Object* meta = ObjectAt(params, "_meta");
  const json::Value* version = meta != nullptr ? meta->find(kVersionKey) : nullptr;
  // An initialize takes this branch even when its _meta names a version, so the stateless checks
  // below never reject a handshake.
  if (version == nullptr || method == "initialize") {
    std::lock_guard<std::mutex> lock(mu_);
    // Before the handshake only the handshake itself and ping are taken.
    if (negotiated_.empty() && method != "initialize" && method != "ping") {
      if (method == "server/discover") {
        return ErrorMessage(id, kInvalidParams,
                            "Invalid params: _meta." + std::string(kVersionKey) + " is required");
      }
      return ErrorMessage(id, kInvalidRequest, "Invalid Request: " + method + " before initialize");
    }
    // Copied out while the lock is held. For an initialize or ping before any handshake this is a
    // default Caller, with no version and no capabilities.
    return handshake_;
  }
  // Past this point version is set, which means meta is too, so the later uses of *meta need no
  // null check.
  if (!version->is_string() || version->as_string().empty()) {
    return ErrorMessage(id, kInvalidParams,
                        "Invalid params: _meta." + std::string(kVersionKey) + " must be a string");
  }
  if (version->as_string() != kStateless) {
    json::Array supported;
    supported.push_back(kStateless);
    json::Value e = ErrorMessage(id, kUnsupportedProtocolVersion, "Unsupported protocol version");
    e.as_object().find("error")->as_object().set(
        "data",
        json::Object{{"supported", std::move(supported)}, {"requested", version->as_string()}});
    return e;
  }
  const json::Object* caps = ObjectAt(*meta, kCapabilitiesKey);
  // An empty capabilities object is accepted and leaves both elicitation and tasks off; only a
  // missing or non-object one is an error.
  if (caps == nullptr) {
    return ErrorMessage(id, kInvalidParams,
                        "Invalid params: _meta." + std::string(kCapabilitiesKey) +
                            " is required and must be an object");
  }
  Caller c{
      .stateless = true, .version = kStateless, .client = NameOf(ObjectAt(*meta, kClientInfoKey))};
  ReadCapabilities(*caps, c);
  return c;
}

json::Value EraAdapter::Initialize(const json::Object& p, std::string_view instructions) {
  // The fallback when the client names no version or one not matched below. The loop starts at 1,
  // so a client asking for "2026-07-28" is offered "2025-11-25", while one asking for "2025-03-26"
  // gets just that.
  std::string chosen = Versions()[1];
  if (const json::Value* v = p.find("protocolVersion"); v != nullptr && v->is_string()) {
    for (size_t i = 1; i < Versions().size(); ++i) {
      if (v->as_string() == Versions()[i]) chosen = Versions()[i];
    }
  }
  Caller c{.version = chosen, .client = NameOf(ObjectAt(p, "clientInfo"))};
  if (const json::Object* caps = ObjectAt(p, "capabilities")) ReadCapabilities(*caps, c);
  // The extension's handles belong to the stateless revision.
  c.tasks = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both fields change under one lock, so Admit can't see a negotiated version paired with an
    // older Caller. A later initialize replaces both.
    negotiated_ = chosen;
    handshake_ = std::move(c);
  }
  return json::Object{
      {"protocolVersion", chosen},
      {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
      {"serverInfo", ServerInfo(serverVersion_)},
      {"instructions", std::string(instructions)}};
}

json::Value EraAdapter::Discover(std::string_view instructions) const {
  json::Array versions;
  for (const std::string& v : Versions()) versions.push_back(v);
  return json::Object{{"resultType", "complete"},
                      {"supportedVersions", std::move(versions)},
                      {"capabilities", Capabilities()},
                      {"_meta", json::Object{{kServerInfoKey, ServerInfo(serverVersion_)}}},
                      {"instructions", std::string(instructions)},
                      {"ttlMs", kListTtlMs},
                      {"cacheScope", "public"}};
}

json::Value EraAdapter::Finish(const Caller& caller, json::Value result) const {
  if (!caller.stateless || !result.is_object()) return result;
  json::Object& o = result.as_object();
  // A resultType already set by the result is kept.
  if (o.find("resultType") == nullptr) o.set("resultType", "complete");
  json::Value* meta = o.find("_meta");
  if (meta == nullptr || !meta->is_object()) {
    o.set("_meta", json::Object{});
    // Looked up again because the earlier pointer was null or referred to the value just replaced.
    // An existing _meta object keeps its other keys.
    meta = o.find("_meta");
  }
  // Every result names the server, as briefly as it can (no title).
  meta->as_object().set(kServerInfoKey,
                        json::Object{{"name", "quoll"}, {"version", serverVersion_}});
  return result;
}

json::Value EraAdapter::FinishList(const Caller& caller, json::Value result) const {
  if (caller.stateless && result.is_object()) {
    result.as_object().set("ttlMs", kListTtlMs);
    result.as_object().set("cacheScope", "public");
  }
  return Finish(caller, std::move(result));
}

std::string EraAdapter::Negotiated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return negotiated_;
}

}  // namespace quoll::commands::mcp
