#include "forward_proxy.hpp"

#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace zel_test {

namespace {

// A connection to 127.0.0.1:port, or -1.
int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Relays bytes between a and b until both directions have ended or stop is
// set; an end in one direction is passed on as a shutdown of the other.
void relay(int a, int b, const std::atomic<bool> &stop) {
  bool open[2] = {true, true};  // a->b, b->a
  char buf[65536];
  while ((open[0] || open[1]) && !stop) {
    pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (poll(p, 2, 50) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      const ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n > 0 && RawConnection(to, stop).send(std::string(buf, static_cast<std::size_t>(n)))) continue;
      if (n < 0 && errno == EINTR) continue;
      open[i] = false;
      shutdown(to, SHUT_WR);
      if (n < 0) return;  // a reset: the other side gets one too, by the close
    }
  }
}

// The port of "127.0.0.1:port" or "localhost:port" at the start of
// authority, or -1 for any other host.
int loopback_port(const std::string &authority) {
  for (const char *host : {"127.0.0.1:", "localhost:"}) {
    const std::string prefix = host;
    if (authority.compare(0, prefix.size(), prefix) == 0) return std::atoi(authority.c_str() + prefix.size());
  }
  return -1;
}

}  // namespace

ForwardProxy::ForwardProxy() {
  listen_fd_ = listen_on_loopback(16, &port_);
  thread_ = std::thread([this] { accept_loop(); });
}

ForwardProxy::~ForwardProxy() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  for (std::thread &t : connections_) t.join();
  close(listen_fd_);
}

std::vector<std::string> ForwardProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ForwardProxy::accept_loop() {
  while (!stopping_) {
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    // Only this thread adds to the list; the destructor joins it first.
    connections_.emplace_back([this, client] {
      handle(client);
      close(client);
    });
  }
}

void ForwardProxy::handle(int client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(line);
  }
  const std::size_t space = line.find(' ');
  const std::string method = line.substr(0, space);
  const std::string target = line.substr(space + 1, line.rfind(' ') - space - 1);
  RawConnection to_client(client, stopping_);

  if (method == "CONNECT") {
    const int origin = connect_loopback(loopback_port(target));
    if (origin < 0) {
      to_client.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (to_client.send("HTTP/1.1 200 Connection established\r\n\r\n")) {
      // Whatever came after the head already belongs to the tunnel.
      if (RawConnection(origin, stopping_).send(head.substr(end + 4))) relay(client, origin, stopping_);
    }
    close(origin);
    return;
  }

  // "http://authority/path": the request goes on in origin form, for one
  // exchange, without the proxy's own header.
  const std::string scheme = "http://";
  if (target.compare(0, scheme.size(), scheme) != 0) return;
  const std::size_t slash = target.find('/', scheme.size());
  const std::string authority = target.substr(scheme.size(), slash - scheme.size());
  const int origin = connect_loopback(loopback_port(authority));
  if (origin < 0) {
    to_client.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string forwarded = method + " " + (slash == std::string::npos ? "/" : target.substr(slash)) + " HTTP/1.1\r\n";
  std::size_t at = head.find("\r\n") + 2;
  while (at < end) {
    const std::size_t next = head.find("\r\n", at);
    const std::string field = head.substr(at, next - at);
    at = next + 2;
    const std::string lower = [&] {
      std::string l = field.substr(0, field.find(':'));
      for (char &c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l;
    }();
    if (lower == "proxy-connection" || lower == "connection") continue;
    forwarded += field + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n" + head.substr(end + 4);
  if (RawConnection(origin, stopping_).send(forwarded)) relay(client, origin, stopping_);
  close(origin);
}

}  // namespace zel_test
