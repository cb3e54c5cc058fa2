"""Frames of the worker protocol as a child speaks it: one compact JSON header line, then the raw
payload the header declares."""
import json
import os

MAX_HEADER_BYTES = 65_536
MAX_PAYLOAD_BYTES = 67_108_864
PROTOCOL_VERSION = 1
# One read takes whatever the pipe holds, up to this much.
_READ_SIZE = 65_536


class ProtocolError(Exception):
    pass


class PeerClosed(ProtocolError):
    def __init__(self):
        super().__init__("peer closed the connection")


# Scheduler messages that carry a payload, and the header member that gives its length.
_PAYLOAD_MEMBER = {"job": "payload_len", "job_steps": "payload_len"}

_ENCODER = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False)


class FrameReader:
    """The scheduler's frames from a file descriptor, read as they arrive: next_frame blocks until a whole
    frame is in, take_frame never blocks. Callers serialise their use of one reader."""

    def __init__(self, fd):
        self.fd = fd
        self._data = bytearray()
        self._pos = 0  # start of the first byte not yet taken
        self._header = None  # a header read, waiting for its payload
        self._size = 0

    def next_frame(self):
        """The next (header dict, payload bytes), reading as much as it needs."""
        while True:
            frame = self.take_frame()
            if frame is not None:
                return frame
            if not self.fill():
                self._at_end()

    def fill(self):
        """One read of what the descriptor holds (blocking while it holds nothing); False at its end."""
        chunk = os.read(self.fd, _READ_SIZE)
        if not chunk:
            return False
        if self._pos == len(self._data):
            self._data.clear()
            self._pos = 0
        elif self._pos >= _READ_SIZE:
            del self._data[: self._pos]
            self._pos = 0
        self._data += chunk
        return True

    def take_frame(self):
        """The next whole frame among the bytes already read, or None."""
        if self._header is None:
            end = self._data.find(b"\n", self._pos, self._pos + MAX_HEADER_BYTES)
            if end < 0:
                if len(self._data) - self._pos >= MAX_HEADER_BYTES:
                    raise ProtocolError(f"frame header exceeds {MAX_HEADER_BYTES} bytes")
                return None
            with memoryview(self._data) as view:
                line = bytes(view[self._pos : end + 1])
            self._pos = end + 1
            self._header, self._size = _decode_header(line)
        if len(self._data) - self._pos < self._size:
            return None
        with memoryview(self._data) as view:
            payload = bytes(view[self._pos : self._pos + self._size])
        self._pos += self._size
        header, self._header = self._header, None
        return header, payload

    def _at_end(self):
        if self._header is not None:
            raise ProtocolError("failed to fill whole buffer")
        if self._pos < len(self._data):
            raise ProtocolError("peer closed mid-header")
        raise PeerClosed()


def _decode_header(line):
    try:
        header = json.loads(line)
    except ValueError as exc:
        raise ProtocolError(f"malformed frame header: {exc}") from None
    if not isinstance(header, dict) or not isinstance(header.get("type"), str):
        raise ProtocolError("malformed frame header: missing field `type`")
    member = _PAYLOAD_MEMBER.get(header["type"], "payload_len")
    size = header.get(member) or 0
    if not isinstance(size, int) or size < 0:
        raise ProtocolError(f"malformed frame header: invalid `{member}`")
    if size > MAX_PAYLOAD_BYTES:
        raise ProtocolError(f"frame payload of {size} bytes exceeds the {MAX_PAYLOAD_BYTES} byte limit")
    return header, size


def encode_frame(header, payload=b""):
    return _ENCODER.encode(header).encode("utf-8") + b"\n" + payload


def write_all(fd, data):
    """Writes every byte of data to fd (a pipe write can be cut short by a signal)."""
    with memoryview(data) as view:
        while view:
            view = view[os.write(fd, view) :]
