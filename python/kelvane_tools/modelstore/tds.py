"""TDS 7.4 framing and tokens: the subset a SQL Server client needs to log in and read results."""

import codecs
import socket
import struct
import time

PRELOGIN = 0x12
LOGIN7 = 0x10
SQL_BATCH = 0x01
RPC = 0x03
ATTENTION = 0x06
TRANS_MGR = 0x0E
REPLY = 0x04

HEADER = struct.Struct(">BBHHBB")
STATUS_EOM = 0x01
DEFAULT_PACKET_SIZE = 4096
MIN_PACKET_SIZE = 512
MAX_PACKET_SIZE = 32767
SPID = 51

SERVER_NAME = "KELVANE-MODELSTORE"
# LCID 0x0409, sort id 52: the collation every NVARCHAR column is announced with.
COLLATION = bytes.fromhex("0904d00034")

DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTN = 0x20

CMD_SELECT = 0xC1
CMD_INSERT = 0xC3
CMD_DELETE = 0xC4
CMD_UPDATE = 0xC5

TM_BEGIN = 5
TM_COMMIT = 7
TM_ROLLBACK = 8


class ProtocolError(Exception):
    """The peer sent something that is not TDS as this server speaks it."""


class MessageTooLarge(ProtocolError):
    """A client message outgrew the size allowed; what is left of it has not been read.

    `unread` counts the bytes of the current packet's body still on the wire, and `last`
    tells whether that packet ends the message, so the rest can be skipped unbuffered.
    """

    def __init__(self, msg_type, limit, unread, last):
        super().__init__("message larger than %d bytes" % limit)
        self.msg_type = msg_type
        self.limit = limit
        self.unread = unread
        self.last = last


def _recv(sock, count, deadline):
    """One recv of at most count bytes, waiting no later than deadline (monotonic) if given."""
    if deadline is not None:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("the client took too long")
        sock.settimeout(remaining)
    return sock.recv(min(count, 65536))


def _recv_into(sock, buf, count, deadline):
    """Append exactly count bytes to buf; False on EOF first."""
    while count:
        chunk = _recv(sock, count, deadline)
        if not chunk:
            return False
        buf += chunk
        count -= len(chunk)
    return True


def _skip(sock, count, deadline):
    while count:
        chunk = _recv(sock, count, deadline)
        if not chunk:
            raise ProtocolError("connection closed inside a packet")
        count -= len(chunk)


def _header(sock, deadline):
    raw = bytearray()
    if not _recv_into(sock, raw, HEADER.size, deadline):
        return None if not raw else False
    ptype, status, length, _spid, _pid, _win = HEADER.unpack(raw)
    if length < HEADER.size:
        raise ProtocolError("packet length %d is shorter than its header" % length)
    return ptype, status, length - HEADER.size


def read_message(sock, max_bytes, deadline=None, message_time=None):
    """Read one client message (packets joined up to end-of-message); None on a clean EOF.

    Nothing past max_bytes of payload is read (MessageTooLarge). deadline bounds the whole
    read; with message_time, the message must complete within that many seconds of its first
    packet header instead. Packet ids and SPIDs are not checked: FreeTDS sends packet id 1
    on every packet.
    """
    payload = bytearray()
    msg_type = None
    while True:
        header = _header(sock, deadline)
        if not header:
            if header is None and msg_type is None:
                return None
            raise ProtocolError("connection closed inside a message")
        ptype, status, body_len = header
        if msg_type is None:
            msg_type = ptype
            if message_time is not None:
                deadline = time.monotonic() + message_time
        elif ptype != msg_type:
            raise ProtocolError("packet type changed inside a message")
        if len(payload) + body_len > max_bytes:
            raise MessageTooLarge(msg_type, max_bytes, body_len, bool(status & STATUS_EOM))
        if not _recv_into(sock, payload, body_len, deadline):
            raise ProtocolError("connection closed inside a packet")
        if status & STATUS_EOM:
            return msg_type, payload


def drain(sock, deadline):
    """Read and drop whatever arrives until EOF or deadline."""
    try:
        while _recv(sock, 65536, deadline):
            pass
    except OSError:
        pass


def skip_message(sock, too_large, deadline):
    """Read and drop the rest of the message too_large stopped at, holding none of it."""
    _skip(sock, too_large.unread, deadline)
    last = too_large.last
    while not last:
        header = _header(sock, deadline)
        if not header:
            raise ProtocolError("connection closed inside a message")
        _ptype, status, body_len = header
        _skip(sock, body_len, deadline)
        last = status & STATUS_EOM


def packets(payload, packet_size, msg_type=REPLY):
    """Split a server message into packets of at most packet_size bytes, header included."""
    room = packet_size - HEADER.size
    count = max(1, -(-len(payload) // room))
    out = bytearray()
    for index in range(count):
        body = payload[index * room : (index + 1) * room]
        status = STATUS_EOM if index == count - 1 else 0
        out += HEADER.pack(msg_type, status, HEADER.size + len(body), SPID, (index + 1) % 256, 0)
        out += body
    return bytes(out)


def _us_varchar(text):
    raw = text.encode("utf-16-le")
    return struct.pack("<H", len(raw) // 2) + raw


def _b_varchar(text):
    raw = text.encode("utf-16-le")
    return struct.pack("<B", len(raw) // 2) + raw


# ---- client messages


def parse_prelogin(payload):
    """Return {option: bytes} of a PRELOGIN option table."""
    options = {}
    pos = 0
    while pos < len(payload) and payload[pos] != 0xFF:
        if pos + 5 > len(payload):
            raise ProtocolError("truncated PRELOGIN option table")
        token, offset, length = struct.unpack_from(">BHH", payload, pos)
        if offset + length > len(payload):
            raise ProtocolError("PRELOGIN option outside the message")
        options[token] = payload[offset : offset + length]
        pos += 5
    return options


def prelogin_reply():
    # VERSION 15.0.2000.0 and ENCRYPTION 2 (not supported): any other encryption answer makes
    # FreeTDS start TLS inside the PRELOGIN packets.
    table = struct.pack(">BHH", 0x00, 11, 6) + struct.pack(">BHH", 0x01, 17, 1) + b"\xff"
    return table + bytes([15, 0, 0x07, 0xD0, 0, 0]) + b"\x02"


class Login:
    __slots__ = ("tds_version", "packet_size", "user", "password", "app", "database", "host")
    tds_version: int
    packet_size: int
    user: str
    password: str
    app: str
    database: str
    host: str


def _unscramble(raw):
    return bytes((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4) for b in raw)


def parse_login7(payload):
    if len(payload) < 94:
        raise ProtocolError("the login packet is shorter than its fixed part")
    login = Login()
    login.tds_version, login.packet_size = struct.unpack_from("<II", payload, 4)

    def field(index, name, scrambled=False):
        offset, chars = struct.unpack_from("<HH", payload, 36 + 4 * index)
        raw = payload[offset : offset + 2 * chars]
        if len(raw) != 2 * chars:
            raise ProtocolError("the login packet's %s lies outside it" % name)
        if scrambled:
            raw = _unscramble(raw)
        # Strict: replacing bad code units would let different byte strings compare equal.
        try:
            return raw.decode("utf-16-le")
        except UnicodeDecodeError:
            raise ProtocolError("the login packet's %s is not valid UTF-16" % name) from None

    login.host = field(0, "host name")
    login.user = field(1, "user name")
    login.password = field(2, "password", scrambled=True)
    login.app = field(3, "application name")
    login.database = field(8, "database name")
    return login


def parse_batch(payload):
    """The SQL text of an SQLBatch: ALL_HEADERS (TDS 7.2+) skipped, UTF-16LE decoded."""
    start = 0
    if len(payload) >= 4:
        (total,) = struct.unpack_from("<I", payload, 0)
        if 4 <= total <= len(payload):
            start = total
    # Decoded in place: a batch may be tens of megabytes.
    return codecs.utf_16_le_decode(memoryview(payload)[start:], "strict", True)[0]


def parse_trans_mgr(payload):
    """Return (request type, begin-a-new-transaction flag) of a Transaction Manager request."""
    if len(payload) < 4:
        raise ProtocolError("truncated Transaction Manager request")
    (total,) = struct.unpack_from("<I", payload, 0)
    if not 4 <= total <= len(payload) - 2:
        raise ProtocolError("truncated Transaction Manager request")
    (request,) = struct.unpack_from("<H", payload, total)
    begin_new = False
    if request in (TM_COMMIT, TM_ROLLBACK):
        pos = total + 2
        if pos < len(payload):
            name_len = payload[pos]  # B_VARCHAR: a count of UTF-16 characters
            flag_pos = pos + 1 + 2 * name_len
            if flag_pos < len(payload):
                begin_new = bool(payload[flag_pos] & 0x01)
    return request, begin_new


# ---- server tokens


def done(status=DONE_FINAL, cmd=0, rowcount=0):
    return struct.pack("<BHHQ", 0xFD, status, cmd, rowcount)


# What a message token carries at most: its length field is 16 bits.
MAX_MESSAGE_CHARS = 4000


def _message(token, number, state, severity, text, line=1):
    if len(text) > MAX_MESSAGE_CHARS:
        text = text[: MAX_MESSAGE_CHARS - 3] + "..."
    body = (
        struct.pack("<iBB", number, state, severity)
        + _us_varchar(text)
        + _b_varchar(SERVER_NAME)
        + _b_varchar("")
        + struct.pack("<i", line)
    )
    return struct.pack("<BH", token, len(body)) + body


def error(number, text, severity=16, state=1):
    return _message(0xAA, number, state, severity, text)


def info(number, text):
    # Class 0: pymssql raises on any message of class 6 or more.
    return _message(0xAB, number, 1, 0, text)


def _envchange(kind, new, old):
    body = bytes([kind]) + new + old
    return struct.pack("<BH", 0xE3, len(body)) + body


def env_database(new, old):
    return _envchange(1, _b_varchar(new), _b_varchar(old))


def env_packet_size(size):
    return _envchange(4, _b_varchar(str(size)), _b_varchar(str(size)))


def env_collation():
    return _envchange(7, bytes([len(COLLATION)]) + COLLATION, b"\x00")


def env_begin_tran(descriptor):
    return _envchange(8, b"\x08" + descriptor, b"\x00")


def env_end_tran(kind, descriptor):
    """kind 9 = commit, 10 = rollback."""
    return _envchange(kind, b"\x00", b"\x08" + descriptor)


def login_ack():
    # Interface 1 (SQL_TSQL): FreeTDS rejects 0. The TDS version is written big-end first.
    prog = "Microsoft SQL Server"
    body = b"\x01" + bytes([0x74, 0x00, 0x00, 0x04]) + _b_varchar(prog) + bytes([15, 0, 0x07, 0xD0])
    return struct.pack("<BH", 0xAD, len(body)) + body


def login_reply(database, packet_size):
    return b"".join(
        (
            env_database(database, "master"),
            info(5701, "Changed database context to '%s'." % database),
            env_collation(),
            _envchange(2, _b_varchar("us_english"), _b_varchar("")),
            info(5703, "Changed language setting to us_english."),
            login_ack(),
            env_packet_size(packet_size),
            done(),
        )
    )


# ---- result sets

INT4 = "int4"
INT8 = "int8"
FLOAT = "float"
NTEXT = "nvarchar"
BINARY = "varbinary"

_PLP_NULL = b"\xff" * 8
_PLP_CHUNK = 1 << 16


def _plp(raw):
    parts = [struct.pack("<Q", len(raw))]
    for start in range(0, len(raw), _PLP_CHUNK):
        chunk = raw[start : start + _PLP_CHUNK]
        parts.append(struct.pack("<I", len(chunk)))
        parts.append(chunk)
    parts.append(b"\x00\x00\x00\x00")
    return b"".join(parts)


def column_type(values):
    """The TDS type for a result column, chosen from all its values (SQLite types per value)."""
    kinds = {type(v) for v in values if v is not None}
    if not kinds:
        return NTEXT
    if kinds == {bytes}:
        return BINARY
    if kinds <= {int, bool}:
        if all(-(2**31) <= v < 2**31 for v in values if v is not None):
            return INT4
        return INT8
    if kinds <= {int, bool, float}:
        return FLOAT
    return NTEXT


_TYPE_INFO = {
    INT4: b"\x26\x04",
    INT8: b"\x26\x08",
    FLOAT: b"\x6d\x08",
    NTEXT: b"\xe7\xff\xff" + COLLATION,
    BINARY: b"\xa5\xff\xff",
}


def col_metadata(names, types):
    parts = [struct.pack("<BH", 0x81, len(names))]
    for name, kind in zip(names, types):
        parts.append(struct.pack("<IH", 0, 0x0009))
        parts.append(_TYPE_INFO[kind])
        parts.append(_b_varchar(name[:128]))
    return b"".join(parts)


def _as_text(value):
    if isinstance(value, bytes):
        return "0x" + value.hex().upper()
    return str(value)


def row(values, types):
    parts = [b"\xd1"]
    for value, kind in zip(values, types):
        if kind in (INT4, INT8):
            if value is None:
                parts.append(b"\x00")
            elif kind == INT4:
                parts.append(struct.pack("<Bi", 4, value))
            else:
                parts.append(struct.pack("<Bq", 8, value))
        elif kind == FLOAT:
            parts.append(b"\x00" if value is None else struct.pack("<Bd", 8, float(value)))
        elif value is None:
            parts.append(_PLP_NULL)
        elif kind == BINARY:
            parts.append(_plp(value))
        else:
            parts.append(_plp(_as_text(value).encode("utf-16-le", errors="surrogatepass")))
    return b"".join(parts)


def result_set(names, rows):
    columns = list(zip(*rows)) if rows else [()] * len(names)
    types = [column_type(values) for values in columns]
    parts = [col_metadata(names, types)]
    parts.extend(row(values, types) for values in rows)
    return b"".join(parts)
