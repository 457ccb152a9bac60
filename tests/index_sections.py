"""Index files taken apart and put together again, for tests that change a
section's contents and recompute every checksum after it, so that the changed
bytes get past the checksums to the checks behind them.

XXH64 (seed 0) in plain Python: slow, but the files of the tests are small.
"""

import struct

_P1, _P2, _P3, _P4, _P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                           0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)
_MASK = (1 << 64) - 1


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _MASK


def _round(acc, value):
    acc = (acc + value * _P2) & _MASK
    return (_rotl(acc, 31) * _P1) & _MASK


def _merge(acc, value):
    acc ^= _round(0, value)
    return (acc * _P1 + _P4) & _MASK


def xxh64(data):
    data = bytes(data)
    n, p = len(data), 0
    if n >= 32:
        v = [(_P1 + _P2) & _MASK, _P2, 0, (-_P1) & _MASK]
        while p + 32 <= n:
            for lane in range(4):
                v[lane] = _round(v[lane], struct.unpack_from("<Q", data, p + 8 * lane)[0])
            p += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _MASK
        for lane in v:
            h = _merge(h, lane)
    else:
        h = _P5
    h = (h + n) & _MASK
    while p + 8 <= n:
        h ^= _round(0, struct.unpack_from("<Q", data, p)[0])
        h = (_rotl(h, 27) * _P1 + _P4) & _MASK
        p += 8
    if p + 4 <= n:
        h ^= (struct.unpack_from("<I", data, p)[0] * _P1) & _MASK
        h = (_rotl(h, 23) * _P2 + _P3) & _MASK
        p += 4
    while p < n:
        h ^= (data[p] * _P5) & _MASK
        h = (_rotl(h, 11) * _P1) & _MASK
        p += 1
    h ^= h >> 33
    h = (h * _P2) & _MASK
    h ^= h >> 29
    h = (h * _P3) & _MASK
    return h ^ (h >> 32)


HEADER, ENTRY = 128, 64


def sections(data):
    """{name: (entry index, offset, size)} of an index file's bytes."""
    count = struct.unpack_from("<I", data, 40)[0]
    found = {}
    for i in range(count):
        at = HEADER + i * ENTRY
        name = data[at:at + 32].rstrip(b"\0").decode()
        offset, size = struct.unpack_from("<QQ", data, at + 32)
        found[name] = (i, offset, size)
    return found


def with_section(data, name, contents):
    """The file with section `name` holding `contents` (of its old size at
    most: the section keeps its place), every checksum recomputed."""
    data = bytearray(data)
    index, offset, size = sections(data)[name]
    assert len(contents) <= size or size == 0 and not contents
    data[offset:offset + size] = bytes(contents) + bytes(size - len(contents))
    entry = HEADER + index * ENTRY
    struct.pack_into("<QQ", data, entry + 40, len(contents), xxh64(contents))
    count = struct.unpack_from("<I", data, 40)[0]
    struct.pack_into("<Q", data, 64, xxh64(data[HEADER:HEADER + count * ENTRY]))
    struct.pack_into("<Q", data, HEADER - 8, xxh64(data[:HEADER - 8]))
    return bytes(data)


def header_checksum(data):
    """The checksum an index file's header ends with, as quorvex_dask records it."""
    return struct.unpack_from("<Q", data, HEADER - 8)[0]
