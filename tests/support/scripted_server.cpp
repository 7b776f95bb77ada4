/*
 * Accepts loopback connections one by one on a single thread, reads each request up to the blank
 * line, parses the head and lets the script write the raw answer. The script works through
 * RawConnection, whose waits watch the same stopping flag as the accept loop. The server closes
 * the connection after the script returns, and that close is what carries out a reset the script
 * asked for.
 */
#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel_test {

bool RawConnection::send(const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (stopping_) return false;
    pollfd p{fd_, POLLOUT, 0};
    // The 50 ms limit bounds how long a stop goes unnoticed while the client is not reading.
    if (poll(&p, 1, 50) < 0) return false;
    if (!(p.revents & POLLOUT)) {
      if (p.revents & (POLLERR | POLLHUP)) return false;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
    sent_ += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConnection::reset() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int pending = 1;
  // SIOCOUTQ reports the bytes not yet acknowledged. They must drain first, because a reset
  // discards whatever is still queued.
  while (!stopping_ && std::chrono::steady_clock::now() < give_up && ioctl(fd_, SIOCOUTQ, &pending) == 0 &&
         pending > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Lingering for zero seconds makes the later close() send RST instead of FIN; nothing is sent
  // here.
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

int listen_on_loopback(int backlog, int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_fd_ = listen_on_loopback(8, &port_);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  // Wakes the thread blocked in accept4(). The descriptor is closed only after the join, so its
  // number cannot be reused while serve() still holds it.
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
}

namespace {

// The request line and header fields of head.
RawRequest parse(const std::string &head) {
  RawRequest r;
  std::size_t at = head.find("\r\n");
  const std::string line = head.substr(0, at);
  const std::size_t space = line.find(' ');
  r.method = line.substr(0, space);
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so two characters are taken from 4: "/x".
  if (space != std::string::npos) r.target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string field = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    at = next;
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string name = field.substr(0, colon);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t v = colon + 1;
    while (v < field.size() && field[v] == ' ') ++v;
    // A repeated header keeps its last value.
    r.headers[name] = field.substr(v);
  }
  return r;
}

}  // namespace

void ScriptedServer::serve() {
  while (!stopping_) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      RawConnection connection(fd, stopping_);
      script_(parse(head.substr(0, head.find("\r\n\r\n"))), connection);
    }
    close(fd);
  }
}

}  // namespace zel_test
