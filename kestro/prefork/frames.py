"""Frames of the worker protocol as a child speaks it: one compact JSON header line, then the raw
payload the header declares."""
import json

MAX_HEADER_BYTES = 65_536
MAX_PAYLOAD_BYTES = 67_108_864
PROTOCOL_VERSION = 1


class ProtocolError(Exception):
    pass


class PeerClosed(ProtocolError):
    def __init__(self):
        super().__init__("peer closed the connection")


# Scheduler messages that carry a payload, and the header member that gives its length.
_PAYLOAD_MEMBER = {"job": "payload_len", "job_steps": "payload_len"}


def read_frame(stream):
    """The next (header dict, payload bytes) from the scheduler."""
    line = stream.readline(MAX_HEADER_BYTES)
    if not line:
        raise PeerClosed()
    if not line.endswith(b"\n"):
        if len(line) >= MAX_HEADER_BYTES:
            raise ProtocolError(f"frame header exceeds {MAX_HEADER_BYTES} bytes")
        raise ProtocolError("peer closed mid-header")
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
    payload = stream.read(size) if size else b""
    if len(payload) != size:
        raise ProtocolError("failed to fill whole buffer")
    return header, payload


def encode_frame(header, payload=b""):
    line = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return line + b"\n" + payload
