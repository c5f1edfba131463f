"""Small PNG pictures for the simulated screenshots, made with zlib and struct."""

import base64
import struct
import zlib


def _chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_rgb(width, height, pixel):
    """PNG bytes of a width x height RGB picture; pixel(x, y) gives (r, g, b)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type None
        for x in range(width):
            rows.extend(bytes(pixel(x, y)))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + _chunk(b"IHDR", header)
        + _chunk(b"IDAT", zlib.compress(bytes(rows), 9))
        + _chunk(b"IEND", b"")
    )


def data_url(png):
    return "data:image/png;base64," + base64.b64encode(png).decode("ascii")


def _rainbow(t):
    """Blue -> cyan -> green -> yellow -> red for t in [0, 1], as a results legend."""
    t = min(1.0, max(0.0, t))
    stops = [(0, 0, 255), (0, 255, 255), (0, 255, 0), (255, 255, 0), (255, 0, 0)]
    pos = t * (len(stops) - 1)
    i = min(int(pos), len(stops) - 2)
    f = pos - i
    a, b = stops[i], stops[i + 1]
    return tuple(int(a[k] + (b[k] - a[k]) * f) for k in range(3))


def model_view(width=96, height=64):
    """The plain model view: grey background with the enclosure's outline."""

    def pixel(x, y):
        inside = 16 <= x < width - 16 and 14 <= y < height - 14
        edge = inside and (x in (16, width - 17) or y in (14, height - 15))
        if edge:
            return (40, 40, 40)
        if inside:
            return (176, 184, 196)
        return (232, 236, 242)

    return encode_rgb(width, height, pixel)


def plot_view(kind, seed, width=96, height=64):
    """A results picture: a colour field shaped by the plot kind, with a legend bar."""
    shift = (seed % 17) / 17.0

    def pixel(x, y):
        if x >= width - 8:
            return _rainbow(1.0 - y / (height - 1))
        if kind == "goals_plot":
            # Converging curve over a white background.
            cy = int((height - 8) * (0.15 + 0.7 * (0.5 ** (x / 12.0 + shift))))
            return (220, 40, 40) if abs(y - cy) <= 1 else (255, 255, 255)
        dx = x / (width - 8) - 0.5
        dy = y / height - 0.5
        if kind == "cut_plot":
            t = 1.0 - min(1.0, (dx * dx + dy * dy) * 3.0 + shift * 0.2)
        else:
            t = 0.5 + 0.5 * dx - 0.3 * dy + shift * 0.1
        return _rainbow(t)

    return encode_rgb(width, height, pixel)
