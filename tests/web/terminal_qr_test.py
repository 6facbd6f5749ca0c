"""The pairing code that `tidewhisper --web-pair` prints decodes on a light terminal as well as a
dark one: its output is drawn as a terminal would draw it (each character one module wide and two
tall, in the colours its escape sequences set, else the terminal's own), once with dark text on a
light background and once the other way round, and each picture is read back with zbarimg.

Argument: the tidewhisper binary. Exits 77 (skipped) without zbarimg."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else "tidewhisper"
if not shutil.which("zbarimg"):
    print("terminal QR test: zbarimg (zbar-tools) is not installed; skipped", file=sys.stderr)
    sys.exit(77)

BLACK, WHITE = 0, 255
# (the terminal's text colour, its background)
THEMES = {"light": (0x20, 0xF8), "dark": (0xD0, 0x1C)}
PIXELS = 6  # per module
MARGIN = 3  # modules of the terminal's own background around what is printed


def xterm256(n):
    """Grey level of an xterm 256-colour index (the pure black and white the code uses, and the
    grey ramp); None for the rest, which the code must not use."""
    if n in (0, 16):
        return BLACK
    if n in (15, 231):
        return WHITE
    if 232 <= n <= 255:
        return 8 + 10 * (n - 232)
    return None


def render(lines, theme):
    """The printed lines as rows of grey levels, one entry per module."""
    text_colour, background = THEMES[theme]
    rows = []
    for line in lines:
        fg, bg = text_colour, background
        top, bottom = [], []
        for token in re.findall(r"\x1b\[[0-9;]*m|.", line):
            if token.startswith("\x1b["):
                codes = [int(c) if c else 0 for c in token[2:-1].split(";")]
                i = 0
                while i < len(codes):
                    c = codes[i]
                    if c == 0:
                        fg, bg = text_colour, background
                    elif c in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                        grey = xterm256(codes[i + 2])
                        assert grey is not None, f"colour {codes[i + 2]} depends on the theme"
                        if c == 38:
                            fg = grey
                        else:
                            bg = grey
                        i += 2
                    elif c == 39:
                        fg = text_colour
                    elif c == 49:
                        bg = background
                    else:
                        raise AssertionError(f"unexpected escape {token!r}")
                    i += 1
                continue
            upper, lower = {"\u2588": (fg, fg), "\u2580": (fg, bg), "\u2584": (bg, fg),
                            " ": (bg, bg)}[token]
            top.append(upper)
            bottom.append(lower)
        rows += [top, bottom]
    width = max(len(r) for r in rows) + 2 * MARGIN
    framed = [[background] * width for _ in range(MARGIN)]
    for r in rows:
        framed.append([background] * MARGIN + r + [background] * (width - MARGIN - len(r)))
    framed += [[background] * width for _ in range(MARGIN)]
    return framed


def write_pgm(path, rows):
    height, width = len(rows) * PIXELS, len(rows[0]) * PIXELS
    with open(path, "wb") as out:
        out.write(f"P5\n{width} {height}\n255\n".encode())
        for r in rows:
            line = bytes(v for v in r for _ in range(PIXELS))
            out.write(line * PIXELS)


class TerminalQrTest(unittest.TestCase):
    def test_the_code_decodes_on_light_and_dark_terminals(self):
        state = tempfile.mkdtemp(prefix="tw-qr-")
        try:
            env = dict(os.environ, XDG_CONFIG_HOME=f"{state}/config", HOME=state,
                       TIDEWHISPER_LOCK_DIR=state)
            printed = subprocess.run([PROGRAM, "--web-pair"], env=env, capture_output=True,
                                     text=True, timeout=30, check=True).stdout
            lines = printed.split("\n")
            address = next(l for l in lines if re.search(r"#k=[0-9a-f]{32}$", l))
            code = [l for l in lines if re.search("[\u2580\u2584\u2588]", l)]
            self.assertGreater(len(code), 10, printed)
            for theme in THEMES:
                with self.subTest(theme=theme):
                    picture = os.path.join(state, f"{theme}.pgm")
                    write_pgm(picture, render(code, theme))
                    read = subprocess.run(["zbarimg", "--quiet", "--raw", picture],
                                          capture_output=True, text=True, timeout=30)
                    self.assertEqual(read.stdout.strip(), address, read.stderr)
        finally:
            shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
