#!/usr/bin/python3
"""A local HTTPS release server for the update client's tests.

Usage: release_server.py CERT KEY ROUTES

Listens on 127.0.0.1 on a port of the system's choosing and prints the port on the first line
of its output. For every GET it reads ROUTES (JSON, rewritten by the test as it goes) and answers
the route of the request's path and query:
  {"/path?query": {"status": 200, "body_file": "...", "body": "...", "headers": {...},
                   "stall_after": 0, "stall_seconds": 0}}
A body is sent with its length; with stall_seconds, the server sends stall_after bytes of it and
then waits that long before the rest. Unknown paths get a 404 with an HTML body. Each request's
path is appended as one line to ROUTES + ".log".
"""

import http.server
import json
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        routes_path = self.server.routes_path
        with open(routes_path + ".log", "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        with open(routes_path, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "<html><body>not here</body></html>",
                     "headers": {"Content-Type": "text/html"}}
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        stall = route.get("stall_seconds", 0)
        try:
            if stall:
                cut = route.get("stall_after", 0)
                self.wfile.write(body[:cut])
                self.wfile.flush()
                time.sleep(stall)
                body = body[cut:]
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def main():
    cert, key, routes = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes_path = routes
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
