"""The few standard-library conveniences of 3.7 and 3.8 that the module's tests use, for a run
on 3.6, so the test files stay as they are on every interpreter."""

import concurrent.futures
import contextlib
import socket
import subprocess
import sys


class _NullContext:
    def __init__(self, enter_result=None):
        self.enter_result = enter_result

    def __enter__(self):
        return self.enter_result

    def __exit__(self, *exc):
        return False


def _run(*args, capture_output=False, text=None, **kwargs):
    if capture_output:
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    if text is not None:
        kwargs["universal_newlines"] = text
    return _original_run(*args, **kwargs)


def _create_server(address, *, family=socket.AF_INET, backlog=None, reuse_port=False):
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.bind(address)
        sock.listen(*([] if backlog is None else [backlog]))
    except BaseException:
        sock.close()
        raise
    return sock


class _ProcessPoolExecutor(concurrent.futures.ProcessPoolExecutor):
    # 3.6 takes no context: its pool forks, which still sends every call and result pickled.
    def __init__(self, max_workers=None, mp_context=None, **kwargs):
        super().__init__(max_workers, **kwargs)


_original_run = subprocess.run


def install():
    if sys.version_info >= (3, 8):
        return
    if sys.version_info < (3, 7):  # noqa: UP036
        contextlib.nullcontext = _NullContext
        subprocess.run = _run
        concurrent.futures.ProcessPoolExecutor = _ProcessPoolExecutor
    socket.create_server = _create_server
