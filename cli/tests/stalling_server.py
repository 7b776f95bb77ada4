#!/usr/bin/env python3
"""A release server on a loopback port of the kernel's choosing that stalls.

    stalling_server.py DIR PORT_FIFO STALLED_FIFO GO_FIFO

Serves the files below DIR at their paths (/dist/...), each with its length.
The first request for a release archive (a path ending in .zip or .tar.gz)
sends its first 64 KiB, writes a line to STALLED_FIFO and then waits until
a line can be read from GO_FIFO before it sends the rest (or finds the
client gone). Every later request is served whole at once. GET /count
answers the number of archive requests so far. The port is written to
PORT_FIFO once the server listens. The server stops on SIGTERM, and in any
case after five minutes.
"""
import http.server
import os
import signal
import sys
import threading

root, port_fifo, stalled_fifo, go_fifo = sys.argv[1:5]
root = os.path.abspath(root)
lock = threading.Lock()
archive_requests = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        global archive_requests
        if self.path == "/count":
            self.answer(str(archive_requests).encode())
            return
        path = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
        if not path.startswith(root + "/") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        first = False
        if path.endswith((".zip", ".tar.gz")):
            with lock:
                archive_requests += 1
                first = archive_requests == 1
        if not first:
            self.answer(body)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body[:65536])
            self.wfile.flush()
            with open(stalled_fifo, "w") as f:
                f.write("stalled\n")
            with open(go_fifo) as f:
                f.readline()
            self.wfile.write(body[65536:])
        except OSError:
            pass  # the client went away

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
threading.Timer(300, lambda: os._exit(0)).start()
with open(port_fifo, "w") as f:
    f.write(str(server.server_address[1]) + "\n")
server.serve_forever()
