#!/usr/bin/python3
"""HTTPS server on loopback for the version check tests.

Prints "PORT <n>" once it listens, answers every GET with the given status and body (Python
escapes such as \\n are decoded) and stores each request's path as a JSON file in the output
folder.
"""
import argparse
import http.server
import json
import os
import ssl


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default="")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    body = args.body.encode("utf-8").decode("unicode_escape").encode("utf-8")
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            count[0] += 1
            path = os.path.join(args.dir, "%04d.json" % count[0])
            with open(path + ".part", "w") as out:
                json.dump({"path": self.path}, out)
            os.rename(path + ".part", path)
            self.send_response(args.status)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
