#!/usr/bin/env python3
"""What a student brings on their PC, as a web server: their blog on port 80
(/wordpress answers with the usual redirect to /wordpress/, which holds the page
with the student's own title) and their virtual machine's web server on 8080
(/ with a title of its own). Runs inside the PC's network namespace.

    pc.py ADDRESS BLOG_TITLE VM_TITLE

Prints "ready" on standard output once both ports listen; serves until killed.
Each request is logged on standard error. Standard library only."""

import html
import http.server
import sys
import threading


def page(title):
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body><h1>%s</h1></body></html>\n" % (html.escape(title), html.escape(title))
            ).encode("utf-8")


def handler(pages):
    """A request handler that serves pages (path -> bytes) and redirects
    /wordpress to /wordpress/."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.path in pages:
                self.answer(200, "OK", pages[self.path], {"Content-Type": "text/html; charset=utf-8"})
            elif self.path == "/wordpress" and "/wordpress/" in pages:
                self.answer(301, "Moved Permanently", b"", {"Location": "/wordpress/"})
            else:
                self.answer(404, "Not Found", b"not here\n", {"Content-Type": "text/plain"})

        def answer(self, code, reason, body, headers):
            self.send_response(code, reason)
            for key, value in headers.items():
                self.send_header(key, value)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def log_message(self, fmt, *args):
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))
            sys.stderr.flush()

    return Handler


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: pc.py ADDRESS BLOG_TITLE VM_TITLE\n")
        return 2
    address, blog_title, vm_title = argv[1:]
    servers = [
        http.server.ThreadingHTTPServer((address, 80), handler({"/wordpress/": page(blog_title)})),
        http.server.ThreadingHTTPServer((address, 8080), handler({"/": page(vm_title)})),
    ]
    for server in servers:
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
