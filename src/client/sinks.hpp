// Where libcurl's callbacks put an answer: the few headers the client reads, and
// the body, held under its size limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/buffer.hpp"

namespace quoll::client {

// Collects what the client needs from the headers of the latest response.
struct HeaderSink {
  // Room is made in body for an announced Content-Length, up to reserveLimit.
  util::ByteBuffer* body = nullptr;
  size_t reserveLimit = 0;
  std::optional<std::string> xRequestID;
  std::optional<std::string> requestID;
  bool setCookie = false;  // some response of the transfer set a cookie

  void Line(std::string_view line);
  // X-Request-Id when not blank, else Request-Id when not blank, else empty.
  std::string RequestID() const;
};

// CURLOPT_HEADERFUNCTION for a HeaderSink.
size_t OnHeader(char* data, size_t size, size_t n, void* ud);

// The body so far and its limit; the limit is checked before each chunk is kept,
// so a body past it (a decompression bomb, an endless stream) ends the transfer at
// once instead of after it has filled memory.
struct BodySink {
  util::ByteBuffer* body = nullptr;
  size_t limit = 0;
  bool overLimit = false;
};

// CURLOPT_WRITEFUNCTION for a BodySink.
size_t OnBody(char* data, size_t size, size_t n, void* ud);

// s without the optional white space around a header value, line end included.
std::string_view TrimOWS(std::string_view s);

}  // namespace quoll::client
