"""A prefork child's frame reader over a real pipe: frames however the bytes arrive, and every way a
stream can be wrong."""
import os
import threading

import pytest

from kestro.prefork.frames import MAX_HEADER_BYTES, FrameReader, PeerClosed, ProtocolError

JOB = b'{"type":"job","id":"j1","payload_len":5}\nhello'
CANCEL = b'{"type":"cancel","job_id":"j1"}\n'


def read_all(*writes):
    """Every frame a reader takes from a pipe written in these pieces, then what ended the stream."""
    r, w = os.pipe()

    def writer():
        for piece in writes:
            os.write(w, piece)
        os.close(w)

    # A writer of its own: a piece larger than the pipe holds must not block the test.
    t = threading.Thread(target=writer)
    t.start()
    reader, frames = FrameReader(r), []
    try:
        while True:
            frames.append(reader.next_frame())
    except ProtocolError as exc:
        end = exc
    finally:
        t.join()
        os.close(r)
    return frames, end


@pytest.mark.parametrize(
    "writes",
    [
        [JOB + CANCEL],
        [bytes([b]) for b in JOB + CANCEL],
        [JOB[:10], JOB[10:43], JOB[43:], CANCEL],
    ],
    ids=["one write", "a byte at a time", "split header and payload"],
)
def test_frames_however_they_arrive(writes):
    frames, end = read_all(*writes)
    assert frames == [({"type": "job", "id": "j1", "payload_len": 5}, b"hello"),
                      ({"type": "cancel", "job_id": "j1"}, b"")]
    assert isinstance(end, PeerClosed)


def test_a_payload_larger_than_the_pipe():
    body = os.urandom(5_000_000)
    frames, _ = read_all(b'{"type":"job","payload_len":%d}\n' % len(body) + body)
    assert frames[0][1] == body


@pytest.mark.parametrize(
    "stream, error",
    [
        (b'{"type":"cancel"', "peer closed mid-header"),
        (b'{"type":"job","payload_len":9}\nshort', "failed to fill whole buffer"),
        (b"x" * MAX_HEADER_BYTES, f"frame header exceeds {MAX_HEADER_BYTES} bytes"),
        (b"not json\n", "malformed frame header: "),
        (b'["type"]\n', "malformed frame header: missing field `type`"),
        (b'{"type":"job","payload_len":-1}\n', "malformed frame header: invalid `payload_len`"),
        (b'{"type":"job","payload_len":67108865}\n', "frame payload of 67108865 bytes exceeds the 67108864 byte limit"),
    ],
)
def test_a_broken_stream_is_an_error(stream, error):
    frames, end = read_all(stream)
    assert frames == [] and not isinstance(end, PeerClosed) and str(end).startswith(error)


def test_a_header_of_exactly_the_limit_is_read():
    line = b'{"type":"cancel","job_id":"' + b"a" * (MAX_HEADER_BYTES - 30) + b'"}\n'
    assert len(line) == MAX_HEADER_BYTES
    frames, _ = read_all(line)
    assert frames[0][0]["job_id"] == "a" * (MAX_HEADER_BYTES - 30)
