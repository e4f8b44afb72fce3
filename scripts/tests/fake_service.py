# Another program on the voice service's port: answers every request as a ready
# service would, and "/speak" with WAV bytes, so a client that takes it for the
# real service writes a file.
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self):
        body = b'RIFF\x24\x00\x00\x00WAVE' if self.path == "/speak" else b'{"ok":true,"ready":true,"setup":null}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Quillen-Words", "[]")
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = reply

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
