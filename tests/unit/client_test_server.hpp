// A tiny HTTP/1.1 server on 127.0.0.1 for the client tests: it answers each
// connection with the next scripted reply (then closes it) and records every
// request as received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quoll::testing {

// Runs a one-thread HTTP server whose replies a test chooses in advance. The background thread
// accepts a connection, reads one request, records it, takes the next queued reply, plays it out
// and closes the socket before accepting another. The test thread queues replies and copies out
// the recorded requests under the mutex it shares with that thread. A request is recorded before
// its reply goes out, so a client that has its answer can already find its request there. Queue
// replies before the client connects, or the default answer is used.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case, so "content-length" finds "Content-Length". The casts matter because tolower is
  // undefined for negative char values other than EOF.
  static bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  // Lets a test tell a header sent twice from one sent once; Header returns just the first match.
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers) n += SameName(h.first, name) ? 1 : 0;
    return n;
  }
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& h : headers) {
      if (SameName(h.first, name)) return h.second;
    }
    return std::nullopt;
  }
};

// The raw bytes are used for Send alone; the other two kinds put nothing on the wire.
struct Reply {
  enum class Kind { Send, Drop, HoldUntilClientCloses };
  Kind kind = Kind::Send;
  std::string raw;
};

// "HTTP/1.1 <status>" with Content-Length, Connection: close, the extra header
// lines (each ending in \r\n) and the body.
inline Reply Respond(int status, std::string_view body = {}, std::string_view extra = {}) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n";
  raw += extra;
  raw += "\r\n";
  raw += body;
  return Reply{Reply::Kind::Send, raw};
}
inline Reply Drop() { return Reply{Reply::Kind::Drop, {}}; }
inline Reply Hold() { return Reply{Reply::Kind::HoldUntilClientCloses, {}}; }

class TestServer {
 public:
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so several
    // servers can run side by side.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Loop uses the listening socket at once.
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread is joined before the listening socket closes, so Loop never polls a closed
  // descriptor. A connection in hand is served to its end first.
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string URL(std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_);
  }

  // Waits for the connection in hand to finish, then forgets replies and requests.
  void Reset() {
    // Gives up after 500 waits of 10 ms, about 5 seconds, and clears the state even if a
    // connection is still open.
    for (int i = 0; i < 500 && busy_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mu_);
    script_.clear();
    requests_.clear();
  }
  // Replies for the next connections in order; once used up, 200 with "{}".
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  std::vector<RecordedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      busy_ = true;
      Serve(c);
      ::close(c);
      busy_ = false;
    }
  }

  // Reads one request; false when the peer went away first.
  static bool ReadRequest(int c, RecordedRequest& req) {
    std::string buf;
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    char chunk[4096];
    for (;;) {
      // Complete once the headers, the 4-byte blank-line marker and the declared body are in: with
      // the marker at offset 60 and a Content-Length of 5, that takes 69 bytes.
      if (headerEnd != std::string::npos && buf.size() >= headerEnd + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = buf.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        size_t lineEnd = buf.find("\r\n");
        std::string_view start(buf.data(), lineEnd);
        // Cuts at the first and last space: "GET /a HTTP/1.1" has them at 3 and 6, giving the
        // target "/a".
        size_t sp1 = start.find(' ');
        size_t sp2 = start.rfind(' ');
        req.method = std::string(start.substr(0, sp1));
        req.target = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
        size_t pos = lineEnd + 2;
        while (pos < headerEnd) {
          // The last header's line end sits at headerEnd itself, so pos then passes headerEnd and
          // the loop stops.
          size_t eol = buf.find("\r\n", pos);
          std::string_view line(buf.data() + pos, eol - pos);
          size_t colon = line.find(':');
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
          pos = eol + 2;
        }
        // Without this header want stays 0 and the body is recorded as empty.
        if (auto cl = req.Header("Content-Length")) want = std::stoul(*cl);
      }
    }
    req.body = buf.substr(headerEnd + 4, want);
    return true;
  }

  void Serve(int c) {
    RecordedRequest req;
    // A connection that ends before a full request is neither recorded nor charged a scripted
    // reply.
    if (!ReadRequest(c, req)) return;
    Reply reply = Respond(200, "{}");
    {
      // Recording and taking the reply share one lock, which is released before any sending so
      // that a slow client doesn't block Requests.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    switch (reply.kind) {
      case Reply::Kind::Send: {
        size_t off = 0;
        while (off < reply.raw.size()) {
          // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that
          // would kill the test process. A partial send just advances the offset.
          ssize_t n = ::send(c, reply.raw.data() + off, reply.raw.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
        // Let the client read everything before the socket goes away.
        pollfd p{c, POLLIN, 0};
        // Closing with unread input can reset the connection and cost the client part of the
        // reply, so input is drained until the client closes or stays quiet for a second.
        char sink[256];
        while (::poll(&p, 1, 1000) > 0 && ::recv(c, sink, sizeof sink, 0) > 0) {
        }
        break;
      }
      case Reply::Kind::Drop:
        break;
      case Reply::Kind::HoldUntilClientCloses: {
        pollfd p{c, POLLIN, 0};
        char sink[256];
        // The client gets no bytes while this waits. It ends when the client closes, or after 5
        // seconds without input so the thread can't hang forever.
        while (::poll(&p, 1, 5000) > 0 && ::recv(c, sink, sizeof sink, 0) > 0) {
        }
        break;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  // Guards script_ and requests_; the two flags are atomic and are read without it.
  std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace quoll::testing
