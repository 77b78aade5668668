#!/usr/bin/python3
"""The small servers of the network-namespace labs (tests/e2e/lib/lab.sh).

  lab_servers.py source READY PORT
      answers every TCP connection, IPv4 or IPv6, with the source address it sees
  lab_servers.py dns READY ADDRESS ANSWER LOG
      a DNS responder on ADDRESS port 53 (UDP and TCP): every A question is answered with
      ANSWER, any other type with an empty answer; each name asked is appended to LOG as
      "NAME TYPE" (the name in lower case without the final dot), so the log shows who was asked

Each creates the file READY once it listens, so the lab waits for that instead of a delay.
"""
import os
import socket
import socketserver
import struct
import sys
import threading

TYPES = {1: "A", 2: "NS", 5: "CNAME", 6: "SOA", 12: "PTR", 15: "MX", 16: "TXT", 28: "AAAA",
         33: "SRV", 65: "HTTPS"}


def ready(path):
    with open(path + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(path + ".tmp", path)


def serve_source(ready_path, port):
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        where = ("::", port)
    except OSError:  # a kernel without IPv6
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        where = ("0.0.0.0", port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(where)
    s.listen(64)
    ready(ready_path)
    while True:
        c, a = s.accept()
        seen = a[0]
        if seen.startswith("::ffff:") and "." in seen:
            seen = seen[len("::ffff:"):]
        try:
            c.sendall(seen.encode())
        except OSError:
            pass
        c.close()


class Responder:
    def __init__(self, answer, log):
        self.answer = socket.inet_aton(answer)
        self.log = log
        self.lock = threading.Lock()

    def reply(self, query):
        """The reply to one DNS message, or None for one too short to answer."""
        if len(query) < 12:
            return None
        qid, flags, qdcount = struct.unpack("!HHH", query[:6])
        if flags & 0x8000 or qdcount < 1:
            return None
        # The first question: its labels, type and class.
        pos, labels = 12, []
        while True:
            if pos >= len(query):
                return None
            n = query[pos]
            if n == 0 or n & 0xC0:
                break
            labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
            pos += 1 + n
        if n != 0 or pos + 5 > len(query):
            return None
        qtype, qclass = struct.unpack("!HH", query[pos + 1:pos + 5])
        question = query[12:pos + 5]
        name = ".".join(labels).lower()
        with self.lock, open(self.log, "a") as f:
            f.write("%s %s\n" % (name or ".", TYPES.get(qtype, str(qtype))))
        answers = b""
        if qtype == 1 and qclass == 1:
            # A pointer to the question's name, type A, class IN, TTL 1 s, four bytes.
            answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 1, 4) + self.answer
        # A reply (QR), the query's opcode and RD kept, RA set, no error; no EDNS section.
        rflags = 0x8000 | (flags & 0x7900) | 0x0080
        header = struct.pack("!HHHHHH", qid, rflags, 1, 1 if answers else 0, 0, 0)
        return header + question + answers


def serve_dns(ready_path, address, answer, log):
    responder = Responder(answer, log)
    open(log, "a").close()

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            out = responder.reply(data)
            if out is not None:
                sock.sendto(out, self.client_address)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            f = self.request.makefile("rb")
            while True:
                head = f.read(2)
                if len(head) < 2:
                    return
                (size,) = struct.unpack("!H", head)
                out = responder.reply(f.read(size))
                if out is None:
                    return
                self.request.sendall(struct.pack("!H", len(out)) + out)

    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    for base in (socketserver.ThreadingUDPServer, socketserver.ThreadingTCPServer):
        base.allow_reuse_address = True
        base.address_family = family
    udp = socketserver.ThreadingUDPServer((address, 53), Udp)
    tcp = socketserver.ThreadingTCPServer((address, 53), Tcp)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    ready(ready_path)
    udp.serve_forever()


def main(argv):
    if len(argv) == 4 and argv[1] == "source":
        serve_source(argv[2], int(argv[3]))
    elif len(argv) == 6 and argv[1] == "dns":
        serve_dns(argv[2], argv[3], argv[4], argv[5])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
