"""Who may use a running server: requests that carry its random token and
name the server itself in their ``Host`` header.

The token keeps out other users of the machine (any of them can reach a
port on 127.0.0.1); the ``Host`` check keeps out other web pages that point
a name of their own at this machine (DNS rebinding), whose requests would
carry that name. The page gets the token once, in the address the server
prints, and then carries it in a cookie that the browser sends to this
server's own pages only (``SameSite=Strict``).

A server listening on every address (``0.0.0.0``: every IPv4 address;
``::``: every address) answers to each of this machine's addresses, and
prints an address with each of them, so that a colleague can open one.
"""

from __future__ import annotations

import hmac
import ipaddress
import secrets
import socket
from dataclasses import dataclass, field

__all__ = ["Access", "is_loopback", "is_wildcard", "machine_addresses", "url_host"]

LOOPBACK_NAMES = ("localhost", "127.0.0.1", "::1")
WILDCARDS = ("0.0.0.0", "::")


def is_loopback(host: str) -> bool:
    """Whether an address the server listens on reaches this machine only."""
    name = host.strip("[]").lower()
    if name == "localhost":
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def is_wildcard(host: str) -> bool:
    """Whether ``host`` means every address of the machine (0.0.0.0: every IPv4 address)."""
    return host.strip("[]") in WILDCARDS


def canonical(name: str) -> str:
    """A host name in lower case; an IP address in its one short form (so ``FD00:0::2`` is ``fd00::2``)."""
    name = name.strip("[]").lower()
    try:
        return str(ipaddress.ip_address(name))
    except ValueError:
        return name


def interface_addresses() -> list[str]:
    """Every address of this machine's network interfaces (psutil, which
    Dask's distributed brings; without it, the addresses of its host name)."""
    try:
        import psutil
    except ImportError:
        try:
            found = socket.getaddrinfo(socket.gethostname(), None, proto=socket.IPPROTO_TCP)
        except OSError:
            return []
        return [str(info[4][0]) for info in found]
    return [
        address.address
        for addresses in psutil.net_if_addrs().values()
        for address in addresses
        if address.family in (socket.AF_INET, socket.AF_INET6)
    ]


def machine_addresses(host: str) -> list[str]:
    """The addresses by which a server listening on ``host`` can be opened
    from elsewhere: ``host`` itself, or for 0.0.0.0 every IPv4 address of
    this machine and for :: every address, IPv4 first. Loopback addresses
    come only when there is no other; IPv6 link-local ones never (a browser
    cannot open them without naming the interface)."""
    name = host.strip("[]")
    if not is_wildcard(name):
        return [name]
    found: list[ipaddress.IPv4Address | ipaddress.IPv6Address] = []
    for text in interface_addresses():
        try:
            address = ipaddress.ip_address(text.split("%", 1)[0])
        except ValueError:
            continue
        if name == "0.0.0.0" and address.version != 4:
            continue
        if (address.version == 6 and address.is_link_local) or address in found:
            continue
        found.append(address)
    outside = [a for a in found if not a.is_loopback]
    chosen = outside or [a for a in found if a.is_loopback] or [ipaddress.ip_address("127.0.0.1")]
    return [str(a) for a in sorted(chosen, key=lambda a: a.version)]


def url_host(host: str) -> str:
    """A host as an address writes it: an IPv6 address in brackets."""
    name = host.strip("[]")
    return f"[{name}]" if ":" in name else name


def split_host(header: str) -> tuple[str, int | None]:
    """A ``Host`` header's name (lower case, IPv6 without brackets) and port (None when it names none)."""
    header = header.strip().lower()
    if header.startswith("["):
        name, _, rest = header[1:].partition("]")
        port_text = rest[1:] if rest.startswith(":") else ""
    elif header.count(":") == 1:
        name, _, port_text = header.partition(":")
    else:
        name, port_text = header, ""
    if not port_text:
        return name, None
    try:
        return name, int(port_text)
    except ValueError:
        return name, -1


@dataclass
class Access:
    """The token of one server and the names it answers to."""

    host: str
    port: int
    token: str = field(default_factory=lambda: secrets.token_urlsafe(24))
    # The addresses that a colleague can open (see machine_addresses), as the server started.
    addresses: list[str] = field(default_factory=list)

    def __post_init__(self) -> None:
        if not self.addresses:
            self.addresses = machine_addresses(self.host)

    @property
    def cookie(self) -> str:
        # Cookies are shared between the ports of a host: one name per port.
        return f"stirling-serve-{self.port}"

    def names(self) -> set[str]:
        """Host names the server answers to: loopback, the address it listens
        on and the addresses it prints, and (listening beyond loopback) this
        machine's names."""
        names = {canonical(n) for n in (*LOOPBACK_NAMES, self.host, *self.addresses)}
        if not is_loopback(self.host):
            for name in (socket.gethostname(), socket.getfqdn()):
                names.add(canonical(name))
        return names

    def host_allowed(self, header: str | None) -> bool:
        if not header:
            return False
        name, port = split_host(header)
        return canonical(name) in self.names() and (port if port is not None else 80) == self.port

    def token_matches(self, given: str | None) -> bool:
        return bool(given) and hmac.compare_digest(given.encode(), self.token.encode())  # type: ignore[union-attr]

    def urls(self) -> list[str]:
        """The page's addresses with its token: by the address it listens on,
        or listening on every address, by each of this machine's."""
        return [f"http://{url_host(shown)}:{self.port}/?token={self.token}" for shown in self.addresses]

    def url(self) -> str:
        """The page's first address with its token."""
        return self.urls()[0]
