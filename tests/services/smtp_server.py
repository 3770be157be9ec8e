#!/usr/bin/python3
"""SMTP server on loopback for the e-mail tests.

Prints "PORT <n>" once it listens, then stores each accepted message as a JSON file in the
output folder: the envelope, whether TLS carried it, the login used, and the message as
Python's e-mail parser reads it.
"""
import argparse
import asyncio
import email
import email.policy
import json
from email.header import decode_header, make_header
from email.utils import formataddr, getaddresses
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def decoded(value):
    return str(make_header(decode_header(value)))


def describe(content):
    # Top-level headers as sent (the strict parser refuses decoded line breaks), parts as a
    # mail reader decodes them.
    headers = email.message_from_bytes(content, policy=email.policy.compat32)
    message = email.message_from_bytes(content, policy=email.policy.default)
    parts = []
    for part in message.walk():
        if part.is_multipart():
            continue
        entry = {
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "content": part.get_payload(decode=True).decode("utf-8", "replace"),
        }
        parts.append(entry)
    return {
        "subject": decoded(headers["subject"]),
        "from": headers["from"],
        "to": [formataddr((decoded(name), address))
               for name, address in getaddresses(headers.get_all("to", []))],
        "header_names": [name.lower() for name in headers.keys()],
        "content_type": message.get_content_type(),
        "parts": parts,
    }


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "login": login,
            "raw": envelope.content.decode("latin-1"),
            "message": describe(envelope.content),
        }
        path = os.path.join(self.folder, "%04d.json" % self.count)
        with open(path + ".part", "w") as out:
            json.dump(record, out)
        os.rename(path + ".part", path)
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth", help="USER:PASSWORD that must log in")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    args = parser.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticate(server, session, envelope, mechanism, data):
        if not isinstance(data, LoginPassword) or not args.auth:
            return AuthResult(success=False, handled=False)
        user, password = args.auth.split(":", 1)
        ok = data.login.decode() == user and data.password.decode() == password
        return AuthResult(success=ok, auth_data=data if ok else None, handled=False)

    recorder = Recorder(args.dir)

    def factory():
        return SMTP(recorder, hostname="localhost",
                    tls_context=context if args.mode == "starttls" else None,
                    require_starttls=args.mode == "starttls",
                    authenticator=authenticate, auth_required=bool(args.auth),
                    auth_require_tls=False)

    async def serve():
        server = await asyncio.get_running_loop().create_server(
            factory, args.host, 0, ssl=context if args.mode == "tls" else None)
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
