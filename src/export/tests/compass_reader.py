"""Reads a Compass settings file without any of our code and prints what it holds as JSON.

Usage: compass_reader.py FILE

The outer header is walked with struct, its three texts with Qt's own QDataStream.readQString,
the node stream is inflated with zlib and walked node by node: path, class chain, then the value
whose kind the chain names. Any deviation from the layout stops with an assertion.
"""

import json
import struct
import sys
import zlib

from PyQt5.QtCore import QByteArray, QDataStream


def tagged(buf, off, expect):
    (n,) = struct.unpack_from(">I", buf, off)
    got = buf[off + 4 : off + 4 + n]
    assert got == expect, (got, expect)
    return off + 4 + n


def main():
    data = open(sys.argv[1], "rb").read()
    off = tagged(data, 0, b"Compass Settings File\r\n1AY&")
    assert data[off : off + 2] == b"\x00\x04"
    off += 2
    (n,) = struct.unpack_from(">I", data, off)
    version = data[off + 4 : off + 4 + n].decode("ascii")
    off += 4 + n

    ds = QDataStream(QByteArray(data[off:]))
    node_class = ds.readQString()
    title = ds.readQString()
    description = ds.readQString()
    assert ds.status() == QDataStream.Ok
    off += ds.device().pos()

    assert data[off] == 1
    off += 1
    (zlen,) = struct.unpack_from(">I", data, off)
    off += 4
    assert len(data) - off == zlen, (len(data) - off, zlen)
    stream = zlib.decompress(data[off:])

    pos = tagged(stream, 0, b"TreeNodeFile\r\n1AY&")
    assert stream[pos : pos + 3] == b"\x00\x02\x01"
    (count,) = struct.unpack_from(">I", stream, pos + 3)
    pos += 7
    nodes = []
    for _ in range(count):
        (n,) = struct.unpack_from(">I", stream, pos)
        path = stream[pos + 4 : pos + 4 + n].decode("utf-8")
        pos += 4 + n
        assert stream[pos : pos + 2] == b"\x00\x00"
        pos += 2
        chain = []
        while True:
            (n,) = struct.unpack_from(">I", stream, pos)
            name = stream[pos + 4 : pos + 4 + n].decode("ascii")
            pos += 4 + n
            marker = stream[pos : pos + 3]
            want = 3 if name in ("IntParameter", "BoolParameter", "DoubleParameter") else 1
            assert marker == bytes([0, want, 1]), (path, name, marker)
            pos += 3
            chain.append(name)
            # A parameter node's chain ends with "Parameter", "Persistent"; an object node's
            # with its first "Persistent".
            parameter = any(c.endswith("ParameterNode") for c in chain)
            if name == "Persistent" and (not parameter or chain[-2] == "Parameter"):
                break
            assert stream[pos : pos + 2] == b"\x00\x00", (path, name)
            pos += 2
        value = None
        if "BoolParameter" in chain:
            assert stream[pos] == 0 and stream[pos + 1] in (0, 1)
            value = stream[pos + 1] == 1
            pos += 2
        elif "IntParameter" in chain:
            assert stream[pos] == 0
            (value,) = struct.unpack_from(">I", stream, pos + 1)
            pos += 5
        elif "DoubleParameter" in chain:
            assert stream[pos] == 0
            (value,) = struct.unpack_from(">d", stream, pos + 1)
            pos += 9
        nodes.append({"path": path, "chain": chain, "value": value})
    assert tagged(stream, pos, b"TreeNodeFile\r\n1AY&") == len(stream)

    json.dump(
        {
            "version": version,
            "class": node_class,
            "title": title,
            "description": description,
            "nodes": nodes,
        },
        sys.stdout,
    )


main()
