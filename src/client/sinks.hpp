// Where libcurl's callbacks put an answer: the few headers the client reads, and
// the body, held under its size limit.
#pragma once

#include <cstddef>
#include <functional>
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
  // Of the response being read: its status, Content-Length (-1: none), Content-Range.
  int64_t status = 0;
  int64_t contentLength = -1;
  std::string contentRange;
  bool framed = false;  // chunked, or HTTP/2 and later: the body's end is marked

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
  // A download: the body of a 200 or 206 answer (head's status) goes here instead.
  const HeaderSink* head = nullptr;
  const std::function<bool(int64_t status, std::string_view contentRange, std::string_view)>*
      stream = nullptr;
  bool streamRefused = false;
};

// CURLOPT_WRITEFUNCTION for a BodySink.
size_t OnBody(char* data, size_t size, size_t n, void* ud);

// s without the optional white space around a header value, line end included.
std::string_view TrimOWS(std::string_view s);

}  // namespace quoll::client
