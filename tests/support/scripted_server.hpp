// A loopback HTTP server below any library: each connection carries one
// request, whose head is parsed and handed with the connection to a script
// that writes whatever bytes it likes, resets included. Connections are
// served one at a time, and every script ends when the client goes away or
// the server is stopped, so the server can always be joined.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace zel_test {

// A socket listening on 127.0.0.1 and an ephemeral port, which goes into
// *port; throws when none can be had.
int listen_on_loopback(int backlog, int *port);

struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  // The value of the header of that (lower-case) name, or "".
  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string &name) const { return headers.count(name) != 0; }
};

class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool> &stopping) : fd_(fd), stopping_(stopping) {}
  // Writes all of data unless the client has gone or the server stops;
  // false then.
  bool send(const std::string &data);
  // Ends the connection with a reset (RST) once the client has acknowledged
  // every byte sent, so that what it lost it lost to the reset alone.
  void reset();
  // Bytes written so far.
  std::size_t sent() const { return sent_; }

 private:
  int fd_;
  const std::atomic<bool> &stopping_;
  std::size_t sent_ = 0;
};

class ScriptedServer {
 public:
  using Script = std::function<void(const RawRequest &request, RawConnection &connection)>;

  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zel_test
