#include "commands/shared/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "json/codec.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"

namespace quoll::commands::shared {

void AddRawBodyFlags(cli::Command& cmd, RawBodyFlags& f) {
  cmd.StringFlag(&f.Data, "data", "",
                 "request body as JSON string (mutually exclusive with --file)");
  cmd.StringFlag(&f.File, "file", "", "path to JSON body file (mutually exclusive with --data)");
}

namespace {

// Request bodies are task definitions, hyper-parameters and notes: kilobytes. The
// bound keeps a wrong path (a device, a huge log, an endless pipe) from filling
// memory before the JSON reader could say anything.
constexpr size_t kMaxBodyFile = size_t{64} << 20;
constexpr const char* kBodyTooLarge = "body file is larger than 64 MiB";

struct FD {
  int fd;
  ~FD() { ::close(fd); }
};

// Reads a regular file, or a pipe (process substitution, a FIFO), up to the bound.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO that no one writes to returns at once.
  FD f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Fail("read " + path + ": " + std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return Fail("read " + path + ": not a regular file");  // devices, sockets
  }
  if (S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kMaxBodyFile)) {
    return Fail(kBodyTooLarge);
  }
  // Blocking reads from here: a pipe without a writer then reads as end of file.
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags != -1) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    // A file that grows while read, or reports no size (/proc), is held to it too.
    if (out.size() + static_cast<size_t>(n) > kMaxBodyFile) return Fail(kBodyTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}
}  // namespace

Result<std::optional<json::Object>> ParseRawBody(std::string_view data, std::string_view file) {
  const bool hasData = !util::IsBlank(data);
  const bool hasFile = !util::IsBlank(file);
  if (!hasData && !hasFile) return std::optional<json::Object>();
  if (hasData && hasFile) return Fail("use either --data or --file, not both");
  std::string text;
  if (hasData) {
    text = std::string(data);
  } else {
    auto content = ReadWholeFile(std::string(file));
    if (!content && content.error().text() == kBodyTooLarge) {
      return std::unexpected(content.error());
    }
    if (!content) return WrapFail("read body file failed", content.error());
    text = std::move(*content);
  }
  auto v = json::Decode(text);
  if (!v) return WrapFail("invalid json body", v.error());
  if (v->is_null()) return std::optional<json::Object>();
  if (!v->is_object()) {
    return WrapFail("invalid json body", Error("json: cannot unmarshal " +
                                               std::string(v->is_array()    ? "array"
                                                           : v->is_string() ? "string"
                                                           : v->is_bool()   ? "bool"
                                                                            : "number") +
                                               " into a JSON object"));
  }
  return std::optional<json::Object>(std::move(v->as_object()));
}

Result<std::optional<json::Object>> ReadRawBody(Runtime& rt, std::string_view label,
                                                const RawBodyFlags& f, std::string_view hint) {
  auto parsed = ParseRawBody(f.Data, f.File);
  if (parsed) return parsed;
  return EmitLocalError(rt, {.label = label,
                             .code = output::ErrorCode::InvalidArgument,
                             .message = parsed.error().text(),
                             .hint = hint});
}

Result<json::Object> ReadRawObject(Runtime& rt, std::string_view label, const RawBodyFlags& f,
                                   std::string_view hint) {
  auto parsed = QUOLL_TRY(ReadRawBody(rt, label, f, hint));
  return std::move(parsed).value_or(json::Object{});
}

void SetBoth(json::Object& body, KeyPair keys, const json::Value& value) {
  body.set(std::string(keys.camel), value);
  body.set(std::string(keys.snake), value);
}

bool HasEither(const json::Object& body, KeyPair keys) {
  for (std::string_view key : {keys.camel, keys.snake}) {
    const json::Value* v = body.find(key);
    if (v != nullptr && !v->is_null()) return true;
  }
  return false;
}

Status RequireID(Runtime& rt, std::string_view label, std::string_view flag,
                 const std::string& value) {
  if (!util::IsBlank(value)) return {};
  const std::string name(flag);
  return EmitLocalError(rt, {.label = label,
                             .code = output::ErrorCode::InvalidArgument,
                             .message = name + " is required",
                             .hint = "use --" + name + " <id>",
                             .input = json::Value(json::Object{{name, value}})});
}

std::vector<std::string> NonBlankItem(std::string_view item) {
  if (util::IsBlank(item)) return {};
  return {std::string(item)};
}

std::vector<std::string> TrimmedItem(std::string_view item) {
  if (util::IsBlank(item)) return {};
  return {std::string(util::TrimSpace(item))};
}

Status PutRequiredID(Runtime& rt, std::string_view label, json::Object& body, KeyPair keys,
                     std::string_view flag, const std::string& given) {
  if (std::string_view id = util::TrimSpace(given); !id.empty()) {
    SetBoth(body, keys, json::Value(id));
  }
  if (HasEither(body, keys)) return {};
  const std::string name(flag);
  return EmitLocalError(
      rt, {.label = label,
           .code = output::ErrorCode::InvalidArgument,
           .message = name + " is required",
           .hint = "use --" + name + " or --file/--data with " + std::string(keys.camel),
           .input = json::Value(json::Object{{name, given}})});
}

void SetPagingKeys(json::Object& body, int64_t page, int64_t limit) {
  body.set("pageNum", json::Value(page));
  body.set("pageSize", json::Value(limit));
  body.set("page_num", json::Value(page));
  body.set("page_size", json::Value(limit));
}

// A terminal only: /dev/null is a character device too, and prompting there
// reads end of input at once and reports a skipped operation as a success.
bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<bool> ConfirmDangerous(Runtime& rt, std::string_view prompt, std::string_view label) {
  if (rt.ForceYes) return true;
  const Streams& io = rt.io;
  if (!rt.ConsentArgument.empty()) {
    const std::string hint = "set " + rt.ConsentArgument + " to run it";
    return EmitLocalError(rt, {.label = label,
                               .code = output::ErrorCode::NonInteractive,
                               .message = "dangerous operation requires confirmation",
                               .hint = hint,
                               .input = json::Value(json::Object{{rt.ConsentArgument, false}})});
  }
  if (!io.isTerminal(io.in)) {
    return EmitLocalError(
        rt, {.label = label,
             .code = output::ErrorCode::NonInteractive,
             .message = "dangerous operation requires confirmation but stdin is not a terminal",
             .hint = "use --yes to skip confirmation in non-interactive mode"});
  }
  // The prompt goes where the user is looking: standard output when that is the
  // terminal, else standard error, so a redirected output file holds nothing but
  // the envelope.
  std::FILE* ask = io.isTerminal(::fileno(io.out)) ? io.out : io.err;
  std::string text = std::string(prompt) + " [y/N]: ";
  std::fwrite(text.data(), 1, text.size(), ask);
  std::fflush(ask);
  // One line, at most one 4096-byte buffer's worth, read straight from the
  // descriptor so nothing beyond the line is consumed.
  std::string line;
  char c;
  while (line.size() < 4096) {
    ssize_t n = ::read(io.in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  std::string answer(util::TrimSpace(util::ToLowerUnicode(line)));
  if (answer == "y" || answer == "yes") return true;
  auto st = EmitLocalSuccess(rt, label, json::Value(json::Object{{"skipped", true}}));
  if (!st) return std::unexpected(st.error());
  return false;
}

std::string EscapePathSegment(std::string_view id) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+:=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace quoll::commands::shared
