// A real HTTP server on 127.0.0.1 and an ephemeral port, run on its own
// thread for the length of a test.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace zel_test {

class HttpServer {
 public:
  HttpServer();  // binds 127.0.0.1:0 and creates the server; routes are added before start()
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  httplib::Server &routes() { return *server_; }
  void start();  // begins serving; returns once the server accepts connections
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace zel_test
