#!/usr/bin/python3
"""HTTP or HTTPS server on loopback for the report delivery and version check tests.

Prints "PORT <n>" once it listens, answers every POST and GET with the given status and
reply body (Python escapes such as \\n are decoded) and stores the request (path, version,
headers, body) as a JSON file in the output folder.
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
    parser.add_argument("--reply", default="")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    reply = args.reply.encode("utf-8").decode("unicode_escape").encode("utf-8")
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.answer(self.rfile.read(length))

        def do_GET(self):
            self.answer(b"")

        def answer(self, body):
            count[0] += 1
            record = {
                "path": self.path,
                "version": self.request_version,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }
            path = os.path.join(args.dir, "%04d.json" % count[0])
            with open(path + ".part", "w") as out:
                json.dump(record, out)
            os.rename(path + ".part", path)
            self.send_response(args.status)
            self.send_header("Content-Length", str(len(reply)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *unused):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
