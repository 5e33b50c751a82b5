#!/usr/bin/env python3
"""A small HTTPS server for the self-update tests.

Serves the files of --root over TLS on 127.0.0.1 (an ephemeral port, written
to --port-file once listening; --port chooses one), one HTTP/1.0 request per connection. Every
request's head is appended to --requests. --mode PATH=MODE changes how PATH is
answered:
  ok          the file, then close_notify and close (the default)
  truncate    the file, then a TCP close without close_notify
  stall:N     the headers and the first N bytes, then nothing until the client
              goes away
  status:C    status C with an empty body
  reply:F     the bytes of file F (in --root) as the whole reply, then
              close_notify and close
  endless:F,G the bytes of file F, then those of G again and again until the
              client goes away
"""
import argparse
import os
import socket
import ssl
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--root", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--requests", required=True)
parser.add_argument("--mode", action="append", default=[])
parser.add_argument("--port", type=int, default=0)
args = parser.parse_args()

modes = dict(m.split("=", 1) for m in args.mode)
log_lock = threading.Lock()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)


def read_head(tls):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = tls.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def serve(connection):
    connection.settimeout(30)
    try:
        tls = context.wrap_socket(connection, server_side=True)
    except (ssl.SSLError, OSError):
        connection.close()
        return
    try:
        head = read_head(tls)
        with log_lock, open(args.requests, "ab") as log:
            log.write(head + b"----\n")
        parts = head.split(b" ")
        path = parts[1].decode() if len(parts) > 1 else "/"
        mode = modes.get(path, "ok")
        if mode.startswith("status:"):
            code = int(mode.split(":")[1])
            tls.sendall(b"HTTP/1.0 %d Other\r\nContent-Length: 0\r\n\r\n" % code)
            tls.unwrap()
            return
        if mode.startswith("reply:"):
            with open(os.path.join(args.root, mode[len("reply:"):]), "rb") as f:
                tls.sendall(f.read())
            tls.unwrap()
            return
        if mode.startswith("endless:"):
            head, repeat = mode[len("endless:"):].split(",")
            with open(os.path.join(args.root, head), "rb") as f:
                tls.sendall(f.read())
            with open(os.path.join(args.root, repeat), "rb") as f:
                filler = f.read()
            while True:
                tls.sendall(filler)
        file = os.path.join(args.root, path.lstrip("/"))
        if not os.path.isfile(file):
            tls.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            tls.unwrap()
            return
        with open(file, "rb") as f:
            body = f.read()
        header = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(body)
        if mode.startswith("stall:"):
            tls.sendall(header + body[: int(mode.split(":")[1])])
            tls.settimeout(120)
            while tls.recv(4096):
                pass
            return
        tls.sendall(header + body)
        if mode == "truncate":
            tls.shutdown(socket.SHUT_RDWR)
            return
        tls.unwrap()
    except (ssl.SSLError, OSError, ValueError):
        pass
    finally:
        try:
            tls.close()
        except OSError:
            pass


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", args.port))
listener.listen(16)
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(args.port_file + ".tmp", args.port_file)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
