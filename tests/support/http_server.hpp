// A real HTTP server on 127.0.0.1 and an ephemeral port, run on its own
// thread for the length of a test; optionally HTTPS.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace zel_test {

class SelfSignedCertificate;

class HttpServer {
 public:
  HttpServer();  // binds 127.0.0.1:0 and creates the server; routes are added before start()
  // The same over HTTPS, presenting certificate (for the address 127.0.0.1).
  explicit HttpServer(const SelfSignedCertificate &certificate);
  // The same presenting the certificate given, with its key.
  HttpServer(X509 *certificate, EVP_PKEY *key);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  httplib::Server &routes() { return *server_; }
  void start();  // begins serving; returns once the server accepts connections
  int port() const { return port_; }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // True once the server is going away. A handler that holds its connection
  // open on purpose (a stalled answer) waits until then, so that the server
  // can always be stopped.
  bool stopping() const { return stopping_.load(); }
  // Blocks the calling handler until stopping().
  void stall() const;

 private:
  void bind();

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

// A loopback port that refuses every connection: a socket bound to it that
// never listens, held for the owner's lifetime so that nothing else takes it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zel_test
