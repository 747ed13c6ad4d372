// The stdio transport's lines: reading them with a bound on their size, telling
// requests from notifications, and writing answers one line each.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quoll::commands::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Reads lines from a descriptor. A line longer than the bound is not kept: its
// bytes are skipped up to the next line feed and it is reported as too long.
class LineReader {
 public:
  // wake_fd: when it becomes readable, reading stops (Got::Stopped); -1: none.
  LineReader(int fd, size_t max_line, int wake_fd = -1) : fd_(fd), max_(max_line), wake_(wake_fd) {}

  // Watches fd, where the answers go: once its reader has gone (or a write to
  // it failed), no more lines are read and Next says OutputClosed.
  void WatchOutput(int fd) { out_ = fd; }

  enum class Got { Line, TooLong, End, Stopped, OutputClosed };
  // The next line (without its line feed, a trailing CR dropped).
  Got Next(std::string& line);

 private:
  int fd_;
  size_t max_;
  int wake_;
  int out_ = -1;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// True when the reader of fd has gone (a pipe or socket closed at its far end).
bool OutputGone(int fd);

// True when every byte sequence in s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// True when the JSON text holds an escaped surrogate that is not half of a pair
// (\ud800 alone, a low half first): the decoder reads it as U+FFFD, so a string
// holding one is not what was sent.
bool HoldsLoneSurrogate(std::string_view json);

// Writes whole messages, one per line, from any thread.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  // False once the other side stopped reading.
  bool Send(const json::Value& message);
  bool Broken() {
    std::lock_guard<std::mutex> lock(mu_);
    return broken_;
  }

 private:
  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

// A message with every string of its result, params or error (keys too) made
// inert for a model (util::MakeInert); its id is the client's and stays as sent.
json::Value Inert(json::Value message);

// JSON-RPC wants an id back as it came. An id (or a requestId, a progressToken)
// that is a number a double cannot hold exactly (beyond 64 bits, a fraction, an
// exponent), or a string the decoder could not keep (an escaped lone surrogate),
// is kept inside the server as a stand-in string unique to this process, which
// Writer::Send writes back as the value's own JSON text.
void KeepExactIds(std::string_view line, json::Value& message);

// A text block holding this string is written by Writer::Send as the compact
// text of the structuredContent of the result around it: the same value spelt
// once, with no copy of its text held beside it.
const std::string& EnvelopeTextMarker();

json::Value ResultMessage(const json::Value& id, json::Value result);
json::Value ErrorMessage(const json::Value& id, int code, std::string message);
json::Value Notification(std::string method, json::Value params);

}  // namespace quoll::commands::mcp
