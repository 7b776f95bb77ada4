// A forward HTTP proxy on loopback, as a company network puts between its
// machines and the world: it takes requests in absolute form ("GET
// http://host:port/path") and passes them on, and opens tunnels for
// CONNECT, relaying bytes both ways. It reaches loopback origins only, and
// records every request line it was given.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel_test {

class ForwardProxy {
 public:
  ForwardProxy();  // listens on 127.0.0.1 and an ephemeral port
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy &) = delete;
  ForwardProxy &operator=(const ForwardProxy &) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines received, in order ("GET http://127.0.0.1:1234/x HTTP/1.1",
  // "CONNECT 127.0.0.1:1234 HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void handle(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace zel_test
