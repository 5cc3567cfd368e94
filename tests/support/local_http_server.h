// A tiny HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of HTTP clients. Each
// connection is served on its own thread; the handler writes the raw response and says whether
// the connection stays open for another request. Requests are recorded for inspection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::testing {

// Runs a real server inside the test process, so client code is exercised over loopback sockets.
// An accept thread gives each connection to a worker, which parses a request, records it and calls
// the test's handler; the handler answers on the raw socket, for which http_response and send_all
// are there, and its result decides whether the worker reads on. One mutex guards the descriptors,
// workers and request log. Destruction shuts the sockets down to wake blocked threads, then joins
// them.
struct HttpTestRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order sent
  std::string body;

  // The first value sent under the (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const {
    // Names are compared exactly as stored, so a mixed-case argument finds nothing. The pointer
    // refers into this request and is valid only while its headers stay unchanged.
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// Writes all bytes; false when the peer has gone.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would by
    // default kill the test program. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A complete response with a Content-Length; `extra_headers` are whole lines ending in "\r\n".
inline std::string http_response(int status, std::string_view body, std::string_view extra_headers = {},
                                 bool keep_alive = false) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  out += extra_headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // This only writes the header. The connection really stays open or closes by what the handler
  // returns, so the two should agree.
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += body;
  return out;
}

class LocalHttpServer {
 public:
  // Returns true to keep the connection open for the next request.
  using Handler = std::function<bool(const HttpTestRequest&, int fd)>;

  // The port is left at zero in the bind address, so the kernel picks a free one and getsockname
  // reads it back. The accept thread starts last, once port_ is set and the socket is listening.
  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LocalHttpServer() {
    // Set before the shutdown, so that when accept fails the loop sees the flag and ends instead
    // of retrying.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // After this join no new worker can appear, which makes the list taken below complete. The
    // listening descriptor is closed only once its user is gone.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // Wakes workers blocked in recv. A handler that is busy elsewhere must still return by
      // itself, or the joins below wait for it.
      for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    // Joined without the lock, because each worker takes mu_ at the end of serve to remove its
    // descriptor.
    for (auto& w : workers) w.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<HttpTestRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts accepted connections and never goes down, so a test can tell a reused connection (still
  // 1) from a new one (2).
  int connections() const { return connections_; }
  // Connections accepted and not yet closed by the server.
  int open_connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(open_fds_.size());
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      // Registered before the worker starts, so the worker's later erase always finds the
      // descriptor.
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Lives as long as the connection: bytes received beyond one request stay here and begin the
    // next.
    std::string buffer;
    HttpTestRequest request;
    while (read_request(fd, buffer, request)) {
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a client that has its answer can already find the
        // request in requests(). Handlers of different connections may run at the same time, as no
        // lock is held around the call.
        requests_.push_back(request);
      }
      if (!handler_(request, fd)) break;
    }
    // Closing and erasing under one lock keeps the destructor from shutting down a descriptor
    // number that was already closed and reused.
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::erase(open_fds_, fd);
  }

  static bool fill(int fd, std::string& buffer) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed its side and a negative value an error; both end the connection.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static bool read_request(int fd, std::string& buffer, HttpTestRequest& out) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buffer)) return false;
    }
    out = HttpTestRequest{};
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = request_line.find(' ', sp1 + 1);
    out.method = request_line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4, "/a".
    out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos != std::string::npos) {
      const size_t start = pos + 2;
      // Moved on before the line is examined, so the continue below skips a line without a colon
      // and cannot loop on it.
      pos = head.find("\r\n", start);
      const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t value_start = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace_back(name, value_start == std::string::npos ? "" : line.substr(value_start));
    }
    size_t length = 0;
    // Only Content-Length gives a body its size; without it the body is empty and any further
    // bytes count as the next request.
    if (const auto* cl = out.header("content-length")) length = std::stoul(*cl);
    while (buffer.size() < length) {
      if (!fill(fd, buffer)) return false;
    }
    out.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<HttpTestRequest> requests_;
};

}  // namespace velkor::testing
