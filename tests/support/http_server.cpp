/*
 * Runs an httplib server, plain or TLS, on a loopback port that the kernel picks, and holds a
 * second kind of port that turns connections away. Construction already binds, so the port is
 * known before start() spawns the serving thread. Handlers parked in stall() poll the stopping
 * flag, which the destructor raises before it joins.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "tls_certificate.hpp"

namespace zel_test {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) { bind(); }

HttpServer::HttpServer(const SelfSignedCertificate &certificate)
    : HttpServer(certificate.certificate(), certificate.key()) {}

HttpServer::HttpServer(X509 *certificate, EVP_PKEY *key)
    : server_(std::make_unique<httplib::SSLServer>(certificate, key)), scheme_("https") {
  if (!server_->is_valid()) throw std::runtime_error("cannot set up the TLS server");
  bind();
}

void HttpServer::bind() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

void HttpServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stall() const {
  while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

HttpServer::~HttpServer() {
  // Raised before stop(): a handler still waiting in stall() would otherwise keep the server
  // thread from finishing, and the join would hang.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace zel_test
