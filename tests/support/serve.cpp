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
#include <fstream>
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
  if (!server.set_mount_point("/", dir)) {
    std::fprintf(stderr, "zel-test-serve: cannot serve %s\n", dir.c_str());
    return 1;
  }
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
