#!/usr/bin/env python3
"""A small HTTPS server standing in for the firmware update service in tests.

Answers GET requests from a routes file (JSON, re-read on every request, keyed by the exact
request target "path?query"):
  {"/list?x=1": {"status": 200, "reason": "OK", "headers": {"Location": "..."},
                 "body": "text" | "body_hex": "00ff..",
                 "delay": 0.0, "chunks": 1, "chunk_delay": 0.0}}
or, for a body that streams on (a hostile service):
  {"/image": {"stream_bytes": 67108864, "declared_length": 50000000000}}
which sends that many filler bytes, announcing declared_length as the Content-Length when
given (else the body ends when the connection closes), and stops once the client hangs up.
Unknown targets get 404. Every request is appended to the log file as one JSON line
{"path": ..., "user_agent": ...}. Prints "READY port=<port>" once listening.
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import time

log_lock = threading.Lock()


def make_handler(routes_path, log_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            with log_lock:
                with open(log_path, "a", encoding="utf-8") as log:
                    log.write(json.dumps({"path": self.path,
                                          "user_agent": self.headers.get("User-Agent")}) + "\n")
            try:
                with open(routes_path, encoding="utf-8") as f:
                    routes = json.load(f)
            except FileNotFoundError:
                routes = {}
            route = routes.get(self.path)
            if route is None:
                route = {"status": 404, "reason": "Not Found", "body": "not found"}
            if "stream_bytes" in route:
                self.stream(route)
                return
            if "body_hex" in route:
                body = bytes.fromhex(route["body_hex"])
            else:
                body = route.get("body", "").encode("utf-8")
            time.sleep(route.get("delay", 0.0))
            self.send_response(route.get("status", 200), route.get("reason"))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            chunks = max(1, route.get("chunks", 1))
            step = max(1, -(-len(body) // chunks))
            for start in range(0, len(body), step):
                if start:
                    time.sleep(route.get("chunk_delay", 0.0))
                self.wfile.write(body[start:start + step])
                self.wfile.flush()

        def stream(self, route):
            self.send_response(route.get("status", 200), route.get("reason"))
            if "declared_length" in route:
                self.send_header("Content-Length", str(route["declared_length"]))
            self.end_headers()
            block = b"\0" * 65536
            left = route["stream_bytes"]
            try:
                while left > 0:
                    n = min(left, len(block))
                    self.wfile.write(block[:n])
                    left -= n
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer((args.host, args.port),
                                             make_handler(args.routes, args.log))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"READY port={server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
