// zel-test-serve: serves a directory over HTTP on 127.0.0.1 for the end-to-end
// tests and benchmarks that load the loopback copy of the library.
//
//   zel-test-serve --port P --dir D --pidfile F   start in the background, return once listening
//   zel-test-serve --stop --pidfile F             stop the server started with F
//
// A file D/a/b is served at /a/b with its length announced.
#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <vector>
#include <algorithm>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

int usage() {
  std::fprintf(stderr, "usage: zel-test-serve --port P --dir D --pidfile F | --stop --pidfile F\n");
  return 2;
}

int stop(const std::string &pidfile) {
  std::ifstream in(pidfile);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;  // never started: nothing to stop
  kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 200 && kill(static_cast<pid_t>(pid), 0) == 0; ++i) usleep(10000);
  std::remove(pidfile.c_str());
  return 0;
}

// Nothing is left to flush or release: end at once, as a signal handler may.
void on_term(int) { _exit(0); }

}  // namespace

int main(int argc, char **argv) {
  std::string dir, pidfile;
  int port = 0;
  bool want_stop = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--stop") want_stop = true;
    else if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--pidfile" && i + 1 < argc) pidfile = argv[++i];
    else return usage();
  }
  if (pidfile.empty()) return usage();
  if (want_stop) return stop(pidfile);
  if (port <= 0 || dir.empty()) return usage();

  // A server left behind by an interrupted run would hold the port.
  stop(pidfile);

  httplib::Server server;
  struct stat dir_st;
  if (stat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) {
    std::fprintf(stderr, "zel-test-serve: cannot serve %s\n", dir.c_str());
    return 1;
  }
  // Files are streamed from disk as the client takes them, so the first byte
  // leaves at once, however large the file.
  server.Get(R"(/(.+))", [&dir](const httplib::Request &req, httplib::Response &res) {
    const std::string rel = req.matches[1];
    if (rel.find("..") != std::string::npos) {
      res.status = 404;
      return;
    }
    auto fd = std::make_shared<int>(open((dir + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (*fd < 0 || fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (*fd >= 0) close(*fd);
      res.status = 404;
      return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(st.st_size), "application/octet-stream",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
          std::vector<char> buf(std::min<std::size_t>(length, 256 * 1024));
          const ssize_t n = pread(*fd, buf.data(), buf.size(), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buf.data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { close(*fd); });
  });
  bool bound = false;
  for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
    bound = server.bind_to_port("127.0.0.1", port);
    if (!bound) usleep(50000);
  }
  if (!bound) {
    std::fprintf(stderr, "zel-test-serve: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }

  // The socket is bound and listening, so the parent may return: clients that
  // connect now wait in the backlog until the child accepts them.
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    std::ofstream(pidfile) << child << "\n";
    return 0;
  }
  setsid();
  std::freopen("/dev/null", "r", stdin);
  std::freopen("/dev/null", "w", stdout);
  std::freopen("/dev/null", "w", stderr);
  std::signal(SIGTERM, on_term);
  std::signal(SIGPIPE, SIG_IGN);
  // Never outlive a test run by much, whatever happens to the stop step.
  std::thread([] {
    sleep(3 * 3600);
    std::_Exit(0);
  }).detach();
  server.listen_after_bind();
  return 0;
}
