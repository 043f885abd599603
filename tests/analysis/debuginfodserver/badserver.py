#!/usr/bin/env python3
# A debuginfod server that answers badly, for pelcor's tests. The first part
# of the path chooses how, whatever build-id follows it:
#   /hang/...     accepts the request and never answers
#   /missing/...  404, as for a build-id no server has
#   /wrong/...    200 with the file given on the command line (another build)
#   /huge/...     200 with Content-Length 1 GiB, then zeros for as long as read
# Prints its port on the first line of standard output.
import http.server
import sys
import time

other_build = open(sys.argv[1], 'rb').read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        mode = self.path.split('/')[1]
        if mode == 'hang':
            time.sleep(3600)
        elif mode == 'wrong':
            self.answer(200, len(other_build))
            self.wfile.write(other_build)
        elif mode == 'huge':
            self.answer(200, 1 << 30)
            zeros = bytes(1 << 16)
            try:
                for _ in range((1 << 30) // len(zeros)):
                    self.wfile.write(zeros)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.answer(404, 0)

    def answer(self, status, length):
        self.send_response(status)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(length))
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
