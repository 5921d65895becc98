"""The one lifecycle of the tools' servers (the model store and the historian).

`start()` binds and serves from background threads and returns the server, `stop()` ends that;
a server is a context manager doing both, and `address` is the bound (host, port). A command
starts it and then waits in serve_until_signalled().
"""

import signal
import threading
from typing import Optional

# The foreground wait wakes this often, so a signal's handler runs promptly on every platform.
_POLL = 0.5


class Server:
    host: Optional[str] = None
    port: Optional[int] = None

    def start(self):
        raise NotImplementedError

    def stop(self, timeout=5.0):
        raise NotImplementedError

    @property
    def address(self):
        return self.host, self.port

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def serve_until_signalled(server, announce=None):
    """Serve the started `server` in the foreground until SIGINT or SIGTERM, then stop it;
    announce() first says where it listens."""
    stop = threading.Event()

    def on_signal(_signum, _frame):
        stop.set()

    try:
        # Handlers first: a signal right after the announcement is a normal end too.
        previous = {
            number: signal.signal(number, on_signal) for number in (signal.SIGINT, signal.SIGTERM)
        }
        try:
            if announce is not None:
                announce()
            while not stop.wait(_POLL):
                pass
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
    finally:
        server.stop()
