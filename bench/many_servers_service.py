#!/usr/bin/env python3
"""A minimal local HTTPS service for bench/many_servers.sh: hands out a trial key and answers
the subscription with N VLESS links (N servers of distinct names, all on 127.0.0.1:9, where
nothing listens). Everything else the program asks gets a short, valid answer.

    many_servers_service.py CERT KEY COUNT PORT_FILE

It listens on 127.0.0.1 on a free port and writes that port to PORT_FILE once it serves."""
import base64
import os
import http.server
import json
import ssl
import sys
import time
import urllib.parse

cert, key, count, port_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

links = "\n".join(
    "vless://6f2c1a5e-0000-4000-8000-%012d@127.0.0.1:9?security=reality&sni=example.com"
    "&pbk=bench-key&sid=ab&type=tcp&flow=xtls-rprx-vision#%s"
    % (i, urllib.parse.quote("Сервер %04d" % i))
    for i in range(count)
)
subscription = base64.b64encode(links.encode()).decode()
expire = int(time.time()) + 30 * 86400


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        url = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(url.query)
        action = query.get("a", [""])[0]
        as_json = [("content-type", "application/json")]
        if url.path == "/api.php" and action == "sub":
            userinfo = "upload=0; download=0; total=%d; expire=%d" % (50 << 30, expire)
            self.answer(200, subscription, [("subscription-userinfo", userinfo)])
        elif url.path == "/api.php" and action == "app_trial":
            self.answer(200, json.dumps({"key": "bench0123456789abcdef", "free_day": True}), as_json)
        elif url.path == "/api.php" and action == "app_msg":
            self.answer(200, json.dumps({"messages": []}), as_json)
        elif url.path == "/api.php" and action == "renew_info":
            self.answer(200, json.dumps({"found": False}), as_json)
        elif url.path == "/api.php" and action == "config":
            periods = [{"days": 30, "price_kopeks": 29900}]
            self.answer(200, json.dumps({"tariffs": [{"name": "Q-VPN", "periods": periods}]}), as_json)
        elif url.path == "/generate_204":
            self.answer(204, b"")
        elif url.path.startswith("/geo/"):
            self.answer(200, b"g" * 65536)
        else:
            self.answer(404, json.dumps({"detail": "not here"}), as_json)

    do_GET = handle_any
    do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))

os.replace(port_file + ".tmp", port_file)
server.serve_forever()
