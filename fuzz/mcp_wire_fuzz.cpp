// What a client can write to `quoll mcp`: any bytes, read by the real line reader
// and dispatcher of both eras (handshake and stateless). Each line of the input
// is one message. The server must not crash, must answer no notification, and
// must answer a request at most once: per id, no more answers than request lines
// with that id (a JSON array of messages counts by its items), and answers
// without an id only to lines it could not read as a request. Memory stays
// bounded by the line reader's limit and -rss_limit_mb.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "commands/mcp/server.hpp"
#include "commands/mcp/wire.hpp"
#include "json/codec.hpp"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Counts {
  std::map<std::string, int> requests;  // by id as JSON text
  int unread = 0;                       // lines (or items) that are no request nor notification
  int notifications = 0;
};

void CountSent(const quoll::json::Value& m, Counts& c) {
  if (!m.is_object()) {
    ++c.unread;
    return;
  }
  const quoll::json::Value* id = m.find("id");
  const quoll::json::Value* method = m.find("method");
  const quoll::json::Value* version = m.find("jsonrpc");
  if (id == nullptr && method != nullptr && method->is_string() && version != nullptr &&
      version->is_string() && version->as_string() == "2.0") {
    ++c.notifications;
  } else if (id != nullptr && (id->is_string() || id->is_number())) {
    ++c.requests[quoll::json::Encode(*id)];
  } else {
    ++c.unread;
  }
}

std::string ReadAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Counts sent;
  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    std::string_view line = input.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) {
      // A line that is not UTF-8 is refused before it is read as JSON.
      auto v = quoll::commands::mcp::ValidUTF8(line) ? quoll::json::Decode(line)
                                                     : quoll::json::Decode("");
      if (v && v->is_array()) {
        for (const quoll::json::Value& item : v->as_array()) CountSent(item, sent);
        ++sent.unread;  // an array may be refused as a whole, by one answer
      } else if (v) {
        CountSent(*v, sent);
      } else {
        ++sent.unread;
      }
    }
    start = nl + 1;
  }

  const int in = ::memfd_create("mcp-in", 0);
  const int out = ::memfd_create("mcp-out", 0);
  Check(in >= 0 && out >= 0);
  Check(::write(in, data, size) == static_cast<ssize_t>(size));
  ::lseek(in, 0, SEEK_SET);
  quoll::commands::mcp::ServeStream(in, out, {}, {});
  const std::string written = ReadAll(out);
  ::close(in);
  ::close(out);

  std::map<std::string, int> answered;
  int withoutId = 0;
  size_t at = 0;
  while (at < written.size()) {
    const size_t nl = written.find('\n', at);
    Check(nl != std::string::npos);  // every message ends its line
    auto v = quoll::json::Decode(std::string_view(written).substr(at, nl - at));
    Check(v.has_value());
    const quoll::json::Array one{*v};
    for (const quoll::json::Value& m : v->is_array() ? v->as_array() : one) {
      Check(m.is_object() && m.find("method") == nullptr);  // no tools: nothing to ask or report
      const quoll::json::Value* id = m.find("id");
      Check(id != nullptr);
      if (id->is_null()) {
        ++withoutId;
      } else {
        ++answered[quoll::json::Encode(*id)];
      }
    }
    at = nl + 1;
  }
  for (const auto& [id, n] : answered) {
    auto it = sent.requests.find(id);
    Check(it != sent.requests.end() && n <= it->second);
  }
  int requests = 0;
  for (const auto& [id, n] : sent.requests) requests += n;
  Check(withoutId <= sent.unread + requests);
  if (sent.requests.empty() && sent.unread == 0) Check(written.empty());
  return 0;
}
