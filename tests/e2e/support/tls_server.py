"""The threaded HTTPS server behind the tests' local services (channel
targets, the OAuth provider, the mail APIs, the revocation endpoint).

The TLS handshake runs on the request's thread, so a client that never
completes it cannot block the accept loop; a client that refuses the
server's certificate is dropped with nothing served. `owner` is the service
object its handler reads (`self.server.owner`).
"""

import http.server
import ssl


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, owner, context, handler, timeout_seconds):
        self.owner = owner
        self._context = context
        self._timeout_seconds = timeout_seconds
        super().__init__(("127.0.0.1", 0), handler)

    def get_request(self):
        sock, address = self.socket.accept()
        return self._context.wrap_socket(
            sock, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.settimeout(self._timeout_seconds)
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)
