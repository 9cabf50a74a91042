# SPDX-License-Identifier: MIT
"""This machine's proxies for a URL, through libqvwebproxy-system's C interface.

    >>> import qvwebproxy, urllib.request
    >>> qvwebproxy.proxies_for("http://www.example.com/")
    ['http://proxy.example:3128', 'direct://']
    >>> opener = urllib.request.build_opener(
    ...     urllib.request.ProxyHandler(qvwebproxy.proxy_mapping("http://www.example.com/")))

The configuration is read as the library reads it (environment, GNOME, KDE, PAC scripts,
auto-detection), once per process, on first use; it stays live as the library's source is.
Every function may be called from any thread.
"""

import ctypes
import ctypes.util
import os
import threading

try:
    from . import _location
except ImportError:  # the module as it lies in the source tree: no install prefix to look in
    _location = None

__all__ = ["proxies_for", "proxy_mapping", "library"]
__version__ = _location.VERSION if _location else None

_DIRECT = "direct://"


def _load():
    """The library beside this module's install prefix, else the system's."""
    soname = _location.SONAME if _location else "libqvwebproxy-system.so.1"
    candidates = []
    if _location and _location.LIBDIR_FROM_MODULE:
        here = os.path.dirname(os.path.abspath(__file__))
        libdir = os.path.join(here, _location.LIBDIR_FROM_MODULE)
        candidates.append(os.path.normpath(os.path.join(libdir, soname)))
    candidates.append(soname)
    found = ctypes.util.find_library("qvwebproxy-system")
    if found:
        candidates.append(found)
    errors = []
    for candidate in candidates:
        if os.sep in candidate and not os.path.exists(candidate):
            continue
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as error:
            errors.append(str(error))
    raise ImportError("qvwebproxy: libqvwebproxy-system cannot be loaded: " + "; ".join(errors))


_lib, library = _load()
"""The file name of the library in use."""

_lib.qvwebproxy_system_new.argtypes = []
_lib.qvwebproxy_system_new.restype = ctypes.c_void_p
_lib.qvwebproxy_system_get_proxies.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
_lib.qvwebproxy_system_get_proxies.restype = ctypes.POINTER(ctypes.c_char_p)
_lib.qvwebproxy_system_free_proxies.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
_lib.qvwebproxy_system_free_proxies.restype = None

_handle = None
_handle_lock = threading.Lock()


def _system():
    # One handle for the process, made on first use and kept: answers may be asked for on
    # any thread until the interpreter ends.
    global _handle
    with _handle_lock:
        if _handle is None:
            handle = _lib.qvwebproxy_system_new()
            if not handle:
                raise MemoryError("qvwebproxy: no memory for the proxy configuration")
            _handle = handle
        return _handle


def proxies_for(url):
    """The proxies to try for `url` (str, or UTF-8 bytes), in order, as proxy URLs:
    "http://HOST:PORT", "https://HOST:PORT", "socks4://...", "socks4a://...",
    "socks5://...", "socks5h://...", and "direct://" for going to the origin itself,
    with the configured credentials as "user:password@" (percent-encoded). Never empty:
    ["direct://"] when nothing applies, and for a URL that is not valid UTF-8 (a str with
    lone surrogates) or holds a NUL character. Raises MemoryError when memory runs out."""
    if isinstance(url, str):
        data = url.encode("utf-8", "surrogatepass")  # lone surrogates: no UTF-8, so direct
    else:
        data = bytes(url)
    if b"\0" in data:
        return [_DIRECT]  # C would read only up to the NUL: another URL
    answer = _lib.qvwebproxy_system_get_proxies(_system(), data)
    if not answer:
        raise MemoryError("qvwebproxy: no memory for the answer")
    try:
        proxies = []
        k = 0
        while answer[k] is not None:
            proxies.append(answer[k].decode("utf-8", "replace"))
            k += 1
        return proxies
    finally:
        _lib.qvwebproxy_system_free_proxies(answer)


def proxy_mapping(url):
    """The mapping urllib.request.ProxyHandler and requests take for `url`: {scheme: the
    first proxy URL}, the key being the URL's scheme ("http", "https", ...), and {} when
    the first item is direct:// (go to the origin) or the URL has no scheme.

    The first item is taken whatever its kind, so a host never goes around the proxy
    the configuration names: a socks4://, socks4a://, socks5:// or socks5h:// entry
    needs a client that speaks SOCKS (requests with PySocks installed); urllib does not,
    and its open() then fails with URLError (unknown url type) rather than connecting
    directly. An https:// entry needs a client that speaks TLS to the proxy. Hosts that
    want to fall back along the list use proxies_for."""
    scheme, separator, _ = (url.decode("utf-8", "replace") if isinstance(url, bytes) else url
                            ).partition(":")
    first = proxies_for(url)[0]
    if not separator or not scheme or first == _DIRECT:
        return {}
    return {scheme.lower(): first}
