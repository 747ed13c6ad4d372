// The two ways a client speaks the protocol, in front of one dispatcher: the
// handshake (an initialize that fixes the version and the client's
// capabilities for the process) and the stateless form (each request names its
// version and capabilities in _meta). The adapter admits a request, tells the
// dispatcher who is calling in terms no tool needs to know the era of, and
// finishes each result as the request's revision wants it.
#pragma once

#include <mutex>
#include <string>
#include <variant>

#include "json/value.hpp"

namespace quoll::commands::mcp {

inline constexpr int kUnsupportedProtocolVersion = -32022;

inline constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kClientInfoKey = "io.modelcontextprotocol/clientInfo";
inline constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";
inline constexpr const char* kTasksExtension = "io.modelcontextprotocol/tasks";

// Who sent a request and what it can take, whatever its era.
struct Caller {
  bool stateless = false;    // the request named its version in _meta
  std::string version;       // the revision the request is served by
  std::string client;        // the client's self-reported name ("" when it gave none)
  bool elicitation = false;  // it can show a form to its user
  bool tasks = false;        // it takes a task handle for long work
};

class EraAdapter {
 public:
  explicit EraAdapter(std::string server_version) : serverVersion_(std::move(server_version)) {}

  // The revisions spoken, newest first.
  static const std::vector<std::string>& Versions();

  // Admits a request: who is calling, or the error to answer it with.
  std::variant<Caller, json::Value> Admit(const json::Value& id, const std::string& method,
                                          const json::Object& params);

  // The answer to an initialize (it starts the handshake era for this process).
  json::Value Initialize(const json::Object& params, std::string_view instructions);
  // The answer to server/discover.
  json::Value Discover(std::string_view instructions) const;

  // A result finished for the caller's revision: the stateless one has its
  // resultType (complete unless the result set one) and the server named in _meta.
  json::Value Finish(const Caller& caller, json::Value result) const;
  // A list result of the stateless revision also says how long it may be kept.
  json::Value FinishList(const Caller& caller, json::Value result) const;

  // The version fixed by initialize ("" before it).
  std::string Negotiated() const;

 private:
  std::string serverVersion_;
  mutable std::mutex mu_;
  std::string negotiated_;
  Caller handshake_;
};

}  // namespace quoll::commands::mcp
