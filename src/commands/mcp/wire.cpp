#include "commands/mcp/wire.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "json/codec.hpp"
#include "json/raw.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quoll::commands::mcp {

LineReader::Got LineReader::Next(std::string& line) {
  bool skipping = false;
  for (;;) {
    size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      if (skipping) {
        start_ = nl + 1;
        return Got::TooLong;
      }
      if (out_ >= 0 && OutputGone(out_)) return Got::OutputClosed;
      if (nl - start_ <= max_) {
        line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::Line;
      }
      start_ = nl + 1;
      return Got::TooLong;
    }
    // No line feed in what is held: past the bound, drop it and skip to the next one.
    if (buf_.size() - start_ > max_) {
      skipping = true;
      buf_.clear();
      start_ = 0;
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    if (eof_) {
      if (skipping) return Got::TooLong;
      if (buf_.empty()) return Got::End;
      // A last line without its line feed still counts.
      line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Got::Line;
    }
    if (wake_ >= 0 || out_ >= 0) {
      // A descriptor of -1 is left out of the poll.
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {out_, 0, 0}};
      int r = ::poll(fds, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && fds[1].revents != 0) return Got::Stopped;
      if (r > 0 && (fds[2].revents & (POLLERR | POLLHUP)) != 0) return Got::OutputClosed;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool OutputGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // C0 and C1 could only begin overlong forms, so two-byte sequences need no check of the value
    // later. For three bytes, E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

bool HoldsLoneSurrogate(std::string_view json) {
  const auto unit = [&](size_t at) { return json::EscapedUnitAt(json, at); };
  for (size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at)) {
    const int32_t u = unit(at);
    if (u < 0) {
      at += 2;  // another escape, \\ included
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int32_t low = unit(at + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      at += 12;
      continue;
    }
    at += 6;
  }
  return false;
}

namespace {

// A string random per process, so no client or platform can send one.
std::string RandomTag(const char* name) {
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "quoll-%s-%08x%08x", name, rd(), rd());
  return std::string(buf);
}

// The stand-ins' prefix.
const std::string& StandInPrefix() {
  static const std::string prefix = RandomTag("exact") + ":";
  return prefix;
}

// The number text at pos of a validated text.
std::string_view NumberText(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && std::strchr("+-.eE0123456789", text[end]) != nullptr) ++end;
  return text.substr(pos, end - pos);
}

// The string at pos of a validated text, its quotes included.
std::string_view StringText(std::string_view text, size_t pos) {
  size_t end = pos + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return text.substr(pos, std::min(end + 1, text.size()) - pos);
}

// A string the decoder could not keep as sent: an escaped lone surrogate reads as
// U+FFFD, which every such string then holds.
bool Replaced(const json::Value* v) {
  return v != nullptr && v->is_string() && v->as_string().find("\xEF\xBF\xBD") != std::string::npos;
}

void Keep(const json::RawValue& raw, json::Value* v) {
  if (v == nullptr) return;
  if (v->kind() == json::Kind::Double && raw.is_number()) {
    *v = json::Value(StandInPrefix() + std::string(NumberText(raw.text, raw.pos)));
  } else if (Replaced(v) && raw.is_string()) {
    *v = json::Value(StandInPrefix() + std::string(StringText(raw.text, raw.pos)));
  }
}

void KeepIn(const json::RawValue& raw, json::Value& msg) {
  if (!raw.is_object() || !msg.is_object()) return;
  if (auto id = json::RawFind(raw, "id")) Keep(*id, msg.as_object().find("id"));
  auto params = json::RawFind(raw, "params");
  json::Value* p = msg.as_object().find("params");
  if (!params || !params->is_object() || p == nullptr || !p->is_object()) return;
  if (auto r = json::RawFind(*params, "requestId")) Keep(*r, p->as_object().find("requestId"));
  auto meta = json::RawFind(*params, "_meta");
  json::Value* m = p->as_object().find("_meta");
  if (!meta || !meta->is_object() || m == nullptr || !m->is_object()) return;
  if (auto t = json::RawFind(*meta, "progressToken")) {
    Keep(*t, m->as_object().find("progressToken"));
  }
}

}  // namespace

void KeepExactIds(std::string_view line, json::Value& message) {
  // Only a message that holds such a number or string is indexed at all.
  const auto inexact = [](const json::Value& m) {
    const auto dbl = [](const json::Value* v) {
      return (v != nullptr && v->kind() == json::Kind::Double) || Replaced(v);
    };
    if (!m.is_object()) return false;
    const json::Value* p = m.find("params");
    const json::Value* meta = p != nullptr && p->is_object() ? p->find("_meta") : nullptr;
    return dbl(m.find("id")) || (p != nullptr && p->is_object() && dbl(p->find("requestId"))) ||
           (meta != nullptr && meta->is_object() && dbl(meta->find("progressToken")));
  };
  bool any = inexact(message);
  if (message.is_array()) {
    for (const json::Value& item : message.as_array()) any = any || inexact(item);
  }
  if (!any) return;
  json::RawIndex index;
  if (!json::IndexRaw(line, index)) return;
  const json::RawValue root = json::RawRoot(line, index);
  if (root.is_array() && message.is_array()) {
    size_t i = 0;
    json::RawForEachElement(root, [&](const json::RawValue& item) {
      if (i < message.as_array().size()) KeepIn(item, message.as_array()[i++]);
      return true;
    });
    return;
  }
  KeepIn(root, message);
}

const std::string& EnvelopeTextMarker() {
  static const std::string marker = RandomTag("envelope-text");
  return marker;
}

namespace {

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One message's line, handed to the descriptor in pieces as it is written.
class LineOut {
 public:
  explicit LineOut(int fd) : fd_(fd) {}

  void Put(std::string_view s) {
    if (failed_) return;
    if (buf_.size() + s.size() > kPiece) Flush();
    if (s.size() > kPiece) {
      WriteAll(s);
    } else {
      buf_.append(s);
    }
  }

  // s escaped as inside a JSON string, without the quotes. The pieces end before
  // a byte that begins a character, so each one escapes as it would in the whole.
  void PutEscaped(std::string_view s) {
    while (!s.empty() && !failed_) {
      size_t cut = std::min(s.size(), kPiece);
      while (cut < s.size() && Continuation(s[cut])) ++cut;
      tmp_.clear();
      json::AppendQuoted(tmp_, s.substr(0, cut));
      Put(std::string_view(tmp_).substr(1, tmp_.size() - 2));
      s.remove_prefix(cut);
    }
  }

  bool Flush() {
    if (!buf_.empty()) WriteAll(buf_);
    buf_.clear();
    return !failed_;
  }
  bool Failed() const { return failed_; }

  static constexpr size_t kPiece = size_t{64} << 10;

 private:
  void WriteAll(std::string_view s) {
    size_t off = 0;
    while (!failed_ && off < s.size()) {
      const ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

  int fd_;
  bool failed_ = false;
  std::string buf_;
  std::string tmp_;
};

// v as compact JSON, through an encoder that hands its text on as it grows.
void PutEncoded(const json::Value& v, LineOut& out,
                const std::function<void(std::string_view)>& to) {
  json::Encoder enc(
      json::Layout::Compact,
      [&](std::string_view chunk) {
        to(chunk);
        return !out.Failed();
      },
      json::Escaping::Plain, LineOut::kPiece);
  enc.WriteValue(v);
  enc.Finish();
}

// The compact text of an envelope as a JSON string: the text block beside the
// structured content it spells, written from the same value as that content.
void PutEnvelopeText(const json::Value& envelope, LineOut& out) {
  out.Put("\"");
  // The encoder hands its text on between values, never inside a character.
  PutEncoded(envelope, out, [&](std::string_view chunk) { out.PutEscaped(chunk); });
  out.Put("\"");
}

// A message as json::Encode writes it, but streamed: stand-ins go back as the
// numbers they stand for, and a text block marked as the envelope's text is
// written from the structured content beside it.
void PutMessage(const json::Value& v, const json::Value* structured, size_t depth, LineOut& out) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s.starts_with(StandInPrefix())) {
      out.Put(std::string_view(s).substr(StandInPrefix().size()));
    } else if (structured != nullptr && s == EnvelopeTextMarker()) {
      PutEnvelopeText(*structured, out);
    } else {
      out.Put("\"");
      out.PutEscaped(s);
      out.Put("\"");
    }
    return;
  }
  // Neither stand-ins nor marks sit deep in a message: the encoder takes deep values.
  if (depth > 32 || !(v.is_array() || v.is_object())) {
    PutEncoded(v, out, [&](std::string_view chunk) { out.Put(chunk); });
    return;
  }
  if (v.is_array()) {
    out.Put("[");
    bool first = true;
    for (const json::Value& e : v.as_array()) {
      if (!first) out.Put(",");
      first = false;
      PutMessage(e, structured, depth + 1, out);
    }
    out.Put("]");
    return;
  }
  const json::Object& o = v.as_object();
  if (const json::Value* sc = o.find("structuredContent")) structured = sc;
  out.Put("{");
  bool first = true;
  for (const auto& [key, member] : o) {
    if (!first) out.Put(",");
    first = false;
    out.Put("\"");
    out.PutEscaped(key);
    out.Put("\":");
    if (key == "structuredContent") {
      PutEncoded(member, out, [&](std::string_view chunk) { out.Put(chunk); });
    } else {
      PutMessage(member, structured, depth + 1, out);
    }
  }
  out.Put("}");
}

}  // namespace

bool Writer::Send(const json::Value& message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_) return false;
  // Written as it is encoded, under the lock: one line, never a second copy of it.
  LineOut out(fd_);
  PutMessage(message, nullptr, 0, out);
  out.Put("\n");
  if (!out.Flush()) broken_ = true;
  return !broken_;
}

namespace {
// A member name with each character MakeInert would drop written as its escape
// (\u200b; past the first plane as its two halves), visible to a reader.
std::string ShownName(std::string_view name) {
  if (util::MakeInert(name).size() == name.size()) return std::string(name);
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t len = 0;
    const int32_t r = util::DecodeRune(name, i, len);
    if (r >= 0xAD && util::UnseenKind(r)) {
      char buf[16];
      if (r > 0xFFFF) {
        const int32_t v = r - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", r);
      }
      out += buf;
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  return out;
}

void MakeInert(json::Value& v) {
  if (v.is_string()) {
    // Every mark made inert lies past ASCII: a plain text is not copied.
    const std::string& s = v.as_string();
    if (std::none_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return;
    }
    // Made inert where it lies: a log of many megabytes is not held twice.
    util::MakeInertInPlace(v.as_string());
  } else if (v.is_array()) {
    for (json::Value& item : v.as_array()) MakeInert(item);
  } else if (v.is_object()) {
    json::Object& o = v.as_object();
    bool keys = false;
    for (auto& [key, member] : o) {
      MakeInert(member);
      keys = keys || util::MakeInert(key).size() != key.size();
    }
    if (keys) {
      // A name is not made inert by dropping what nobody sees: "task\u200bId" would
      // become "taskId" and replace the platform's real taskId. The marks are shown
      // as escapes instead, so every member keeps a name of its own.
      json::Object renamed;
      for (auto& [key, member] : o) {
        std::string name = ShownName(key);
        for (int n = 2; renamed.find(name) != nullptr; ++n) {
          name = ShownName(key) + "#" + std::to_string(n);
        }
        renamed.set(std::move(name), std::move(member));
      }
      o = std::move(renamed);
    }
  }
}
}  // namespace

json::Value Inert(json::Value message) {
  if (message.is_array()) {
    for (json::Value& m : message.as_array()) m = Inert(std::move(m));
    return message;
  }
  if (!message.is_object()) return message;
  for (const char* part : {"result", "params", "error"}) {
    if (json::Value* v = message.as_object().find(part)) MakeInert(*v);
  }
  return message;
}

// Messages are built member by member: a braced list copies what it holds,
// and a result or a progress message may hold a whole log.
json::Value ResultMessage(const json::Value& id, json::Value result) {
  json::Object m{{"jsonrpc", "2.0"}, {"id", id}};
  m.set("result", std::move(result));
  return m;
}

json::Value ErrorMessage(const json::Value& id, int code, std::string message) {
  return json::Object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", json::Object{{"code", code}, {"message", std::move(message)}}}};
}

json::Value Notification(std::string method, json::Value params) {
  json::Object m{{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  m.set("params", std::move(params));
  return m;
}

}  // namespace quoll::commands::mcp
