#!/usr/bin/env python3
"""A local stand-in for the speed-test service, serving HTTPS on loopback.

Usage: speedtest_fake.py CONFIG.json
CONFIG holds "cert", "key", "meta" (reply text of /meta), "locations" (reply text of
/locations), optional "meta_status", "rate" (bytes per second of transfers, 0 = unthrottled),
"extra_down" (bytes sent beyond the asked count), "short_down" (bytes left out of the asked
count, the connection closed after the rest) and "log" (a file receiving one request line
each). The chosen port is printed on standard output.
"""
import http.server
import json
import socket
import ssl
import sys
import time
import urllib.parse

CHUNK = 64 * 1024
MAX_DOWN = 64 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    config = {}

    def log_message(self, *args):
        pass

    def log_request_line(self):
        if self.config.get("log"):
            with open(self.config["log"], "a") as log:
                log.write(f"{self.command} {self.path}\n")

    def reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def pace(self, sent, started):
        rate = self.config.get("rate", 0)
        if rate:
            ahead = sent / rate - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(ahead)

    def do_GET(self):
        self.log_request_line()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/meta":
            self.reply(self.config.get("meta_status", 200), self.config.get("meta", "").encode())
        elif url.path == "/locations":
            self.reply(200, self.config.get("locations", "").encode())
        elif url.path == "/__down":
            query = urllib.parse.parse_qs(url.query)
            count = min(int(query["bytes"][0]), MAX_DOWN) + self.config.get("extra_down", 0)
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            count -= self.config.get("short_down", 0)
            started, sent = time.monotonic(), 0
            while sent < count:
                part = min(CHUNK, count - sent)
                self.wfile.write(b"\0" * part)
                sent += part
                self.pace(sent, started)
            if self.config.get("short_down"):
                self.wfile.flush()
                self.connection.unwrap()
                self.close_connection = True
        else:
            self.reply(404)

    def do_POST(self):
        self.log_request_line()
        if urllib.parse.urlsplit(self.path).path != "/__up":
            self.reply(404)
            return
        remaining = int(self.headers.get("Content-Length", "0"))
        started, received = time.monotonic(), 0
        while remaining > 0:
            data = self.rfile.read(min(CHUNK, remaining))
            if not data:
                return
            remaining -= len(data)
            received += len(data)
            self.pace(received, started)
        self.reply(200, b"{}")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # Small buffers, so an upload is paced by the reader, not swallowed by the kernel.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        super().server_bind()


def main():
    with open(sys.argv[1]) as f:
        Handler.config = json.load(f)
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(Handler.config["cert"], Handler.config["key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
