#include "client/sinks.hpp"

#include <algorithm>
#include <cstdint>

#include "util/heap.hpp"
#include "util/strings.hpp"

namespace quoll::client {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void HeaderSink::Line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response begins (interim 1xx, proxy CONNECT, or the final one).
    xRequestID.reset();
    requestID.reset();
    contentLength = -1;
    contentRange.clear();
    // HTTP/1.x marks a body's end by its length or chunks; later versions always do.
    framed = !line.starts_with("HTTP/1.") && !line.starts_with("HTTP/0.");
    status = 0;
    const size_t sp = line.find(' ');
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimOWS(line.substr(colon + 1));
  if (EqualFoldASCII(name, "X-Request-Id")) {
    if (!xRequestID) xRequestID.emplace(value);
  } else if (EqualFoldASCII(name, "Request-Id")) {
    if (!requestID) requestID.emplace(value);
  } else if (EqualFoldASCII(name, "Set-Cookie")) {
    setCookie = true;
  } else if (EqualFoldASCII(name, "Content-Range")) {
    contentRange = std::string(value);
  } else if (EqualFoldASCII(name, "Transfer-Encoding")) {
    if (util::ToLowerASCII(value).find("chunked") != std::string::npos) framed = true;
  } else if (EqualFoldASCII(name, "Content-Length")) {
    if (auto v = util::ParseStrictInt64(value); v && *v >= 0) contentLength = *v;
    size_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9' || n > reserveLimit || n > SIZE_MAX / 16) break;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    n = std::min(n, reserveLimit);
    // The heap set up for a large answer before it arrives, so what is built
    // from the body is not laid out on 4 KiB pages first.
    util::PrepareHeapForDecode(n);
    // The whole body in one place from the start. A bogus length costs address
    // space only: the buffer's pages take memory as they are written.
    if (body != nullptr) body->reserve(n);
  }
}

std::string HeaderSink::RequestID() const {
  if (xRequestID && !util::IsBlank(*xRequestID)) return *xRequestID;
  if (requestID && !util::IsBlank(*requestID)) return *requestID;
  return std::string();
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  try {
    static_cast<HeaderSink*>(ud)->Line(std::string_view(data, size * n));
  } catch (...) {
    return 0;  // aborts the transfer; exceptions must not cross libcurl
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* sink = static_cast<BodySink*>(ud);
  const size_t len = size * n;
  if (sink->stream != nullptr && sink->head != nullptr &&
      (sink->head->status == 200 || sink->head->status == 206)) {
    try {
      if ((*sink->stream)(sink->head->status, sink->head->contentRange,
                          std::string_view(data, len))) {
        return len;
      }
    } catch (...) {
    }
    sink->streamRefused = true;
    return 0;
  }
  if (len > sink->limit - sink->body->size()) {
    sink->overLimit = true;
    return 0;
  }
  try {
    sink->body->append(data, len);
  } catch (...) {
    return 0;
  }
  return len;
}

}  // namespace quoll::client
