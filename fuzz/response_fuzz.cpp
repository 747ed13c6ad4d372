// What a server controls, end to end: the status, the header lines and the body
// bytes of an answer (optionally gzip-encoded) go through the real client and call
// pipeline to the printed envelope and the exit status. A loopback server in this
// process answers every connection with the same answer; the proxy variables point
// at it too, so a redirect anywhere comes back here.
//
// Input: byte 0 = mode (bit 0 human, bit 1 quiet, bit 2 gzip the body), bytes 1-2 =
// status, then header lines up to the first empty line, then the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "json/codec.hpp"
#include "util/strings.hpp"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::mutex g_mu;
std::string g_answer;  // the raw bytes every connection gets
std::string g_url;

void Serve(int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    {
      std::lock_guard lock(g_mu);
      answer = g_answer;
    }
    size_t off = 0;
    while (off < answer.size()) {
      ssize_t n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
}

std::string Gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// True when the text holds nothing a terminal would act on: no C0 control other
// than line feed and tab, no DEL, no C1 control and no bidi formatting character.
bool Inert(std::string_view s) { return quoll::util::EscapeForTerminal(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  g_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (const char* n : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    ::setenv(n, g_url.c_str(), 1);
  }
  for (const char* n : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "REQUEST_METHOD"}) {
    ::unsetenv(n);
  }
  std::thread(Serve, l).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quoll;
  if (size < 3) return 0;
  const unsigned mode = data[0];
  const int status = 100 + (data[1] << 8 | data[2]) % 900;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  size_t blank = rest.find("\n\n");
  std::string_view headers =
      blank == std::string_view::npos ? std::string_view() : rest.substr(0, blank);
  std::string body(blank == std::string_view::npos ? rest : rest.substr(blank + 2));
  if (mode & 4) body = Gzip(body);

  std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (std::string_view h : util::Split(headers, '\n')) {
    answer += h;
    answer += "\r\n";
  }
  if (mode & 4) answer += "Content-Encoding: gzip\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  answer += body;
  {
    std::lock_guard lock(g_mu);
    g_answer = std::move(answer);
  }

  auto rt = std::make_unique<commands::shared::Runtime>();
  rt->ProfileName = "fuzz";
  rt->Profile.BaseURL = g_url;
  rt->Profile.APIKey = "sk-fuzz";
  rt->Timeout = std::chrono::seconds(2);
  rt->Retry = 0;
  rt->Human = (mode & 1) != 0;
  rt->Quiet = (mode & 2) != 0;
  const bool human = rt->Human, quiet = rt->Quiet && !rt->Human;

  // The pipeline prints to the runtime's streams; stdout/stderr are captured into
  // the same buffers for the duration, so nothing printed elsewhere goes unseen.
  char *outBuf = nullptr, *errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  std::FILE* out = ::open_memstream(&outBuf, &outLen);
  std::FILE* err = ::open_memstream(&errBuf, &errLen);
  rt->io.out = out;
  rt->io.err = err;
  std::FILE* savedOut = stdout;
  std::FILE* savedErr = stderr;
  stdout = out;
  stderr = err;
  Status st =
      commands::shared::Send(*rt, {.label = "quoll fuzz", .method = "GET", .path = "/fuzz"});
  stdout = savedOut;
  stderr = savedErr;
  std::fclose(out);
  std::fclose(err);
  const std::string o(outBuf, outLen), e(errBuf, errLen);
  std::free(outBuf);
  std::free(errBuf);

  // Every answer ends in one envelope and a status from the fixed table.
  int code = 0;
  if (!st) {
    auto c = st.error().exit_code();
    Check(c.has_value());
    code = *c;
  }
  Check(code == 0 || (code >= 1 && code <= 5));
  Check(code == 0 ? (!o.empty() && e.empty()) : (o.empty() && !e.empty()));
  if (human) {
    Check(code == 0 ? o.starts_with("OK\n") : e.starts_with("FAILED\n"));
    if (code != 0) Check(Inert(e));
  } else {
    auto doc = json::Decode(code == 0 ? o : e);
    Check(doc.has_value());
    if (!quiet) {
      Check(doc->is_object());
      const json::Value* ok = doc->as_object().find("success");
      Check(ok != nullptr && ok->is_bool() && ok->as_bool() == (code == 0));
    }
  }
  // The key is never printed (unless the answer itself quotes it, in a URL say).
  if (std::string_view(reinterpret_cast<const char*>(data), size).find("sk-fuzz") ==
      std::string_view::npos) {
    Check(o.find("sk-fuzz") == std::string::npos && e.find("sk-fuzz") == std::string::npos);
  }
  return 0;
}
