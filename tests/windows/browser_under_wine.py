#!/usr/bin/env python3
"""qiro-config.exe --browser under wine, in a network namespace made for the test.

The program serves the page in the namespace; a plain HTTP client in the same namespace
takes the token from the printed address's fragment, loads the public page without it (no
cookie set), opens the event stream with the token header (which is the page's loaded event:
the start-up script arrives as a startApp event), calls get_app_info through /rpc, and is
refused without the token or with it in a cookie. Closing the last stream ends the program.
Needs root and `ip`; exits 77 (skipped) otherwise.

usage: browser_under_wine.py QIRO_CONFIG_EXE
"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def inner(exe):
    # Wine creates sockets in its wine server, so the server must live in this namespace too:
    # a wine prefix of the test's own, whose server starts here.
    prefix = tempfile.mkdtemp(prefix="qiro-wine-netns.")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    try:
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        app = subprocess.Popen(["wine", exe, "--browser", "--no-open"], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        try:
            run_client(app)
            # Closing the last event stream ends the program after its grace period.
            app.wait(timeout=40)
            print("program ended by itself after its page closed, status", app.returncode)
            return 0
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
        shutil.rmtree(prefix, ignore_errors=True)


def run_client(app):
    url = None
    deadline = time.monotonic() + 60
    while url is None and time.monotonic() < deadline:
        line = app.stdout.readline()
        if not line:
            break
        found = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", line)
        if found:
            url = found
    if url is None:
        raise AssertionError("no address printed; stderr:\n" + app.stderr.read())
    port, token = int(url.group(1)), url.group(2)
    origin = f"http://127.0.0.1:{port}"

    def request(method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res, data

    token_header = {"X-Qiro-Token": token}

    # The page's files are public: served without the token, and no cookie is set.
    res, page = request("GET", "/")
    assert res.status == 200 and res.getheader("Content-Type").startswith("text/html"), res.status
    assert res.getheader("Set-Cookie") is None
    assert b"<html" in page.lower()

    # The event stream: opening it is the loaded event, so the start-up script arrives.
    events = socket.create_connection(("127.0.0.1", port), timeout=30)
    events.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Qiro-Token: {token}\r\n"
                   "Accept: text/event-stream\r\n\r\n".encode())
    received = b""
    while b"startApp" not in received:
        chunk = events.recv(4096)
        if not chunk:
            break
        received += chunk
    assert b"startApp" in received, received
    print("event received:", re.search(rb"data: ?([^\r\n]*startApp[^\r\n]*)", received).group(1))

    call = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "get_app_info"})
    res, body = request("POST", "/rpc", {**token_header, "Origin": origin,
                                         "Content-Type": "application/json"}, call)
    assert res.status == 200, (res.status, body)
    answer = json.loads(body)
    assert answer["id"] == 1 and answer["result"]["build"]["target"] == "Windows x64", answer
    print("get_app_info:", answer["result"])

    res, body = request("POST", "/rpc", {"Origin": origin, "Content-Type": "application/json"},
                        call)
    assert res.status == 403, (res.status, body)
    res, body = request("POST", "/rpc", {"Cookie": f"qiro_token_{port}={token}", "Origin": origin,
                                         "Content-Type": "application/json"}, call)
    assert res.status == 403, (res.status, body)
    res, body = request("POST", "/rpc", {"X-Qiro-Token": "0" * 32, "Origin": origin,
                                         "Content-Type": "application/json"}, call)
    assert res.status == 403, (res.status, body)
    print("refused without the token:", res.status)
    events.close()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        return inner(sys.argv[2])
    exe = sys.argv[1]
    if os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("wine") is None:
        print("needs root, ip and wine: skipped")
        return SKIP
    ns = f"qiro-wine-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", ns]).returncode != 0:
        print("cannot create a network namespace: skipped")
        return SKIP
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, "--inner",
                               exe], timeout=150).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    sys.exit(main())
