#include "commands/shared/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "commands/shared/pipeline.hpp"
#include "commands/shared/terminal.hpp"
#include "util/cancel.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"

namespace quoll::commands::shared {
namespace {

std::string Bytes(int64_t n) {
  char buf[32];
  if (n < 1024) return std::to_string(n) + " B";
  const double v = static_cast<double>(n);
  if (n < (int64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", v / 1024);
  } else if (n < (int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", v / (1 << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", v / (1 << 30));
  }
  return buf;
}

// The total of "bytes a-b/N" or "bytes */N"; nullopt when unknown.
std::optional<int64_t> RangeTotal(std::string_view cr) {
  const size_t slash = cr.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto n = util::ParseStrictInt64(util::TrimSpace(cr.substr(slash + 1)));
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Where a 206 answer's bytes begin: "bytes a-b/N" or "bytes a-b/*" with a <= b < N.
std::optional<int64_t> RangeStart(std::string_view cr, std::optional<int64_t> announced) {
  cr = util::TrimSpace(cr);
  if (!cr.starts_with("bytes ")) return std::nullopt;
  cr = util::TrimSpace(cr.substr(6));
  const size_t dash = cr.find('-');
  const size_t slash = cr.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  const auto first = util::ParseStrictInt64(cr.substr(0, dash));
  const auto last = util::ParseStrictInt64(cr.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
  if (cr.substr(slash + 1) != "*") {
    const auto total = util::ParseStrictInt64(cr.substr(slash + 1));
    if (!total || *last >= *total || (announced && *total != *announced)) return std::nullopt;
  }
  return first;
}

[[nodiscard]] Result<std::string> DigestOf(int fd, const std::string& path) {
  util::Sha256 h;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    at += n;
  }
  return util::Hex(h.Final());
}

// Where the bytes gather until they are whole: FILE.part beside FILE. A name the
// suffix would push past the folder's name limit keeps a prefix of its own and a
// digest of the whole name instead, so the same target finds the same part again.
std::string PartPathFor(const std::string& path) {
  constexpr std::string_view kSuffix = ".part";
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const size_t max = limit > 0 ? static_cast<size_t>(limit) : 255;
  if (name.size() + kSuffix.size() <= max) return path + std::string(kSuffix);
  std::string tag(1, '~');
  tag.append(util::Hex(util::Sha256Of(name)), 0, 16);
  size_t keep = max > tag.size() + kSuffix.size() ? max - tag.size() - kSuffix.size() : 0;
  // Not inside a character.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return path.substr(0, path.size() - name.size()) + name.substr(0, keep) + tag +
         std::string(kSuffix);
}

// The open FILE.part, locked for this run alone; closing it lets the lock go.
struct PartFile {
  int fd = -1;
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct PartRefusal {
  output::ErrorCode code;
  std::string message;
  std::string hint;
};

// Opens FILE.part for appending: a regular file only, never through a symbolic link, and
// only when no other run holds it. The size is read under the lock.
std::optional<PartRefusal> OpenPart(const std::string& part, const std::string& path, PartFile& out,
                                    int64_t& size) {
  // O_NONBLOCK: a FIFO planted under the name does not hang the open.
  out.fd =
      ::open(part.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (out.fd < 0 && errno == ELOOP) {
    return PartRefusal{output::ErrorCode::InvalidArgument,
                       part + " is a symbolic link; the download is written only to a file",
                       "remove " + part + ", or choose another --output"};
  }
  if (out.fd < 0) {
    return PartRefusal{output::ErrorCode::InvalidArgument,
                       "cannot write " + part + ": " + std::strerror(errno),
                       "check the --output path"};
  }
  struct stat held {};
  if (::fstat(out.fd, &held) != 0 || !S_ISREG(held.st_mode)) {
    return PartRefusal{output::ErrorCode::InvalidArgument, part + " is not a regular file",
                       "remove " + part + ", or choose another --output"};
  }
  (void)::fcntl(out.fd, F_SETFL, O_APPEND);
  const std::string busy = "another download to " + path + " is running";
  if (::flock(out.fd, LOCK_EX | LOCK_NB) != 0) {
    return PartRefusal{output::ErrorCode::Conflict, busy,
                       "wait for it to end, or choose another --output"};
  }
  // A run that ended meanwhile may have renamed or removed the file this one opened.
  struct stat named {};
  if (::lstat(part.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
      named.st_dev != held.st_dev) {
    return PartRefusal{output::ErrorCode::Conflict,
                       "another download to " + path + " ran meanwhile",
                       "run the same command again"};
  }
  size = static_cast<int64_t>(held.st_size);
  return std::nullopt;
}

const json::Value* Member(const json::Value& data, std::string_view a, std::string_view b) {
  if (!data.is_object()) return nullptr;
  const json::Value* v = data.find(a);
  return v != nullptr ? v : data.find(b);
}

}  // namespace

Status DownloadLink(Runtime& rt, std::string_view label, output::Envelope link,
                    const DownloadTarget& target) {
  auto fail = [&](output::ErrorCode code, const std::string& message, std::string_view hint) {
    return EmitLocalError(rt, {.label = label, .code = code, .message = message, .hint = hint});
  };
  const json::Value data = link.Data ? *link.Data : json::Value();
  const json::Value* urlValue = Member(data, "downloadUrl", "download_url");
  const std::string url = urlValue != nullptr && urlValue->is_string()
                              ? std::string(util::TrimSpace(urlValue->as_string()))
                              : std::string();
  // Only a web address is fetched: a link to a local file or another scheme is refused.
  const std::string lower = util::ToLowerASCII(url);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
    return fail(output::ErrorCode::UnexpectedResponse,
                url.empty() ? "the answer holds no download link"
                            : "the download link is not an http or https address",
                "");
  }
  std::optional<int64_t> announced;
  if (const json::Value* v = Member(data, "fileSize", "file_size"); v != nullptr) {
    if (v->kind() == json::Kind::Int && v->as_int() >= 0) announced = v->as_int();
    if (v->is_string()) announced = util::ParseStrictInt64(util::TrimSpace(v->as_string()));
  }
  std::string digest;
  if (const json::Value* v = Member(data, "sha256", "fileSha256"); v != nullptr && v->is_string()) {
    digest = util::ToLowerASCII(util::TrimSpace(v->as_string()));
  }
  const std::string& path = target.path;
  // lstat: a symbolic link under the name, even a dangling one, is there.
  if (struct stat st{}; !target.force && ::lstat(path.c_str(), &st) == 0) {
    return fail(output::ErrorCode::AlreadyExists, path + " exists",
                "use --force to replace it, or another --output");
  }
  const std::string part = PartPathFor(path);
  PartFile held;
  int64_t from = 0;
  if (auto refused = OpenPart(part, path, held, from)) {
    return fail(refused->code, refused->message, refused->hint);
  }
  const int fd = held.fd;
  auto c = rt.EnsureAPIClient();
  if (!c) return ClientConfigFailure(rt, label, c.error());
  int64_t have = from;
  int64_t expected = -1;
  bool writeFailed = false;
  // The file's own name: a long folder would push the numbers off the line.
  const std::string name =
      util::EscapeForTerminal(path.substr(path.rfind('/') + 1), util::TerminalLayout::Cell);
  const auto show = [&] {
    std::string text = "downloading " + name + " \u00b7 " + Bytes(have);
    if (expected > 0) {
      text += " of " + Bytes(expected) + " \u00b7 " + std::to_string(have * 100 / expected) + "%";
    }
    ShowProgress(rt, text);
  };
  bool started = false;
  bool misplaced = false;  // a 206 whose bytes do not begin where the part ends
  auto sink = [&](int64_t status, std::string_view range, std::string_view chunk) {
    if (!started) {
      started = true;
      const std::optional<int64_t> at = status == 206 ? RangeStart(range, announced) : 0;
      if (!at || (*at != from && *at != 0)) return !(misplaced = true);
      if (*at == 0 && have > 0) {
        // The server sent the file from its start, not the rest: the part starts again.
        if (::ftruncate(fd, 0) != 0) return !(writeFailed = true);
        have = from = 0;
      }
    }
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return !(writeFailed = true);
      chunk.remove_prefix(static_cast<size_t>(n));
      have += n;
    }
    show();
    return true;
  };
  client::RequestOptions opts;
  opts.Cancellation = &rt.Cancellation();
  if (ErrIsTerminal(rt)) opts.Waiting = [&](std::chrono::nanoseconds, int64_t) { show(); };
  if (announced) expected = *announced;
  util::StopSignals signals;  // Ctrl-C ends the transfer; the part stays for the next run
  const int64_t asked = from;
  auto got = (*c)->Fetch(url, from, sink, opts);
  ClearProgress(rt);
  if (!got && got.error().Is(util::kCancelled)) {
    return std::unexpected(util::CancelExit(opts.Cancellation->Reason()));
  }
  if (got && !started && got->status == 206) {
    const auto at = RangeStart(got->contentRange, announced);
    misplaced = !at || *at != asked;
  }
  if (misplaced) {
    return fail(output::ErrorCode::UnexpectedResponse,
                "the server answered the request for the bytes from " + std::to_string(asked) +
                    " with a range that does not begin there; " + part + " was kept as it was",
                "run the same command again");
  }
  const std::string resume = "run the same command again to resume from " + Bytes(have);
  if (writeFailed) {
    return fail(output::ErrorCode::NetworkError, "cannot write " + part, "check the free space");
  }
  if (!got) {
    return fail(output::ErrorCode::NetworkError,
                "download stopped at " + Bytes(have) + ": " + got.error().text(), resume);
  }
  std::optional<int64_t> total;
  if (got->status == 416) {
    // Nothing past what the part holds: complete when the file is that long.
    total = RangeTotal(got->contentRange);
    if (!total || *total != have) {
      ::unlink(part.c_str());
      return fail(output::ErrorCode::UnexpectedResponse,
                  "the partial download does not fit the file; it was removed",
                  "run the same command again");
    }
  } else if (got->status == 206) {
    total = RangeTotal(got->contentRange);
  } else if (got->status == 200) {
    if (got->contentLength >= 0) total = got->contentLength;
  } else {
    return fail(got->status == 404 ? output::ErrorCode::NotFound : output::ErrorCode::NetworkError,
                "the download link answered HTTP " + std::to_string(got->status),
                "get a new link: the same command asks for one each time");
  }
  if (announced && (!total || *total != *announced)) total = announced;
  // A body ended only by the connection closing may have been cut short: without a size
  // or a digest to hold it against, it is not taken as the whole file.
  if (!total && digest.empty() && !(got->status == 200 && got->framed)) {
    return fail(output::ErrorCode::UnexpectedResponse,
                "the download's size could not be checked: the server sent neither its length "
                "nor a digest, and the transfer ended with the connection",
                "what arrived stays in " + part);
  }
  if (total && have != *total) {
    if (have > *total) ::unlink(part.c_str());
    return fail(output::ErrorCode::NetworkError,
                "download incomplete: " + Bytes(have) + " of " + Bytes(*total), resume);
  }
  const std::string sum = QUOLL_TRY(DigestOf(fd, part));
  if (!digest.empty() && !util::EqualInConstantTime(sum, digest)) {
    ::unlink(part.c_str());
    return fail(output::ErrorCode::UnexpectedResponse,
                "the download does not match its sha256 digest; the partial file was removed",
                "run the same command again");
  }
  // Without --force a FILE that appeared meanwhile is kept: link refuses to replace it.
  const bool placed = target.force
                          ? ::rename(part.c_str(), path.c_str()) == 0
                          : ::link(part.c_str(), path.c_str()) == 0 && ::unlink(part.c_str()) == 0;
  if (!placed) {
    return fail(
        errno == EEXIST ? output::ErrorCode::AlreadyExists : output::ErrorCode::NetworkError,
        "cannot move " + part + " to " + path + ": " + std::strerror(errno),
        "the complete download stays in " + part);
  }
  link.Data = json::Value(json::Object{{"file", path},
                                       {"size", json::Value(have)},
                                       {"resumed_from", json::Value(from)},
                                       {"sha256", sum},
                                       {"link", data}});
  link.RawData.reset();
  return Present(rt, link);
}

}  // namespace quoll::commands::shared
