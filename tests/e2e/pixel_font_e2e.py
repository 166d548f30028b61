#!/usr/bin/python3
"""The pixel font as the console draws it, in the staged program's real window under Xvfb (driven
through WebKitWebDriver, as console_e2e.py does): a known string of Latin letters, digits and CJK
characters at 12 px and whole multiples in the Fonts panel, and the device preview's text.

Each drawing must hold only its own colours (no smoothing shades), and its shape must be the
font's own 12 px bitmap as FreeType renders it in mono mode, each font pixel a scale x scale block.

    xvfb-run -a pixel_font_e2e.py --app DIR --sim PATH --shots DIR
"""
import argparse
import base64
import io
import os
import signal
import sys

import freetype
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_e2e as e2e  # noqa: E402  (the same stack: bus, sim, driver, clean-up)

SAMPLE = "Q5 0123456789 你好世界 ABCabc"  # FontPanel's PIXEL_SAMPLE
FAMILY = "Fusion Pixel 12px Proportional zh_hans"
TEXT, CARD = (0x1D, 0x24, 0x30), (0xFF, 0xFF, 0xFF)  # the console's colors.text and colors.card
WHITE, BLACK = (0xFF, 0xFF, 0xFF), (0, 0, 0)  # the preview's text and its shadow
SIZE, ASCENT, LINE = 12, 14, 18  # the font's grid in pixels


class Bitmap:
    """A line of text as FreeType draws it at 12 px in mono mode: the set of pixels that are on."""

    def __init__(self, font_file, text):
        face = freetype.Face(font_file)
        face.set_pixel_sizes(0, SIZE)
        self.on, self.width, self.glyphs = set(), 0, []
        for char in text:
            face.load_char(char, freetype.FT_LOAD_RENDER | freetype.FT_LOAD_TARGET_MONO)
            glyph = face.glyph
            bitmap = glyph.bitmap
            if bitmap.pixel_mode != freetype.FT_PIXEL_MODE_MONO:
                raise e2e.Failure(f"FreeType gave no mono bitmap for {char!r}")
            for y in range(bitmap.rows):
                for x in range(bitmap.width):
                    if bitmap.buffer[y * bitmap.pitch + x // 8] & (0x80 >> (x % 8)):
                        self.on.add((self.width + glyph.bitmap_left + x, ASCENT - glyph.bitmap_top + y))
            advance = glyph.advance.x >> 6
            self.glyphs.append((char, self.width, self.width + advance))
            self.width += advance

    def scaled(self, scale, dx=0, dy=0):
        return {(dx + x * scale + i, dy + y * scale + j) for x, y in self.on for i in range(scale) for j in range(scale)}

    def glyph_at(self, x):
        return next((char for char, start, end in self.glyphs if start <= x < end), "?")


def element_shot(driver, testid, path):
    """The element as the window shows it: cut from a screenshot of the window (WebKitWebDriver's
    own element screenshots come out black under Xvfb)."""
    rect = driver.in_session("POST", "/execute/async", {"script": """
        const [selector, done] = arguments;
        const element = document.querySelector(selector);
        element.scrollIntoView({block: 'center'});
        // The picture is of the last frame the page drew: let it draw what it shows now first.
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
          const r = element.getBoundingClientRect();
          done([r.left, r.top, r.right, r.bottom, devicePixelRatio]);
        }, 100)));""", "args": [f'[data-testid="{testid}"]']})
    *box, ratio = rect
    if ratio != 1 or any(v != round(v) for v in box):
        raise e2e.Failure(f"{testid} is not on whole screen pixels: {box} at {ratio} screen pixels per px")
    page = Image.open(io.BytesIO(base64.b64decode(driver.in_session("GET", "/screenshot")))).convert("RGB")
    shot = page.crop(tuple(round(v) for v in box))
    shot.save(path)
    return shot


def colours(image, box=None):
    region = image.crop(box) if box else image
    return {colour for _, colour in region.getcolors(region.width * region.height)}


def mask(image, colour, box):
    left, top, right, bottom = box
    pixels = image.load()
    return {(x - left, y - top) for y in range(top, bottom) for x in range(left, right) if pixels[x, y] == colour}


def normalised(points):
    if not points:
        return set(), (0, 0)
    x0, y0 = min(x for x, _ in points), min(y for _, y in points)
    return {(x - x0, y - y0) for x, y in points}, (x0, y0)


def compare(what, drawn, expected, bitmap, scale):
    """Shapes equal up to where the line starts; else names the first glyph that differs."""
    drawn, _ = normalised(drawn)
    expected, _ = normalised(expected)
    if drawn == expected:
        return
    differing = sorted(drawn ^ expected)
    x, y = differing[0]
    # The expected shape starts at the first lit pixel of the line.
    first = min(x for x, _ in bitmap.on)
    raise e2e.Failure(f"{what}: {len(differing)} pixels differ from FreeType's mono bitmap, the first at "
                      f"({x}, {y}), in the glyph {bitmap.glyph_at(x // scale + first)!r}")


def page_uses_the_font(driver, bitmap):
    """The page lays the sample out with the pixel font's own advances (not a fallback's)."""
    widths = driver.script("""
        const c = document.createElement('canvas').getContext('2d');
        const width = (family) => { c.font = '12px ' + family; return c.measureText(arguments[0]).width; };
        return [width('"' + arguments[1] + '"'), width('monospace')];""", SAMPLE, FAMILY)
    if widths[0] != bitmap.width or widths[0] == widths[1]:
        raise e2e.Failure(f"the page does not draw with {FAMILY}: the sample is {widths[0]} px wide "
                          f"(the font's advances give {bitmap.width} px, monospace {widths[1]} px)")
    e2e.step(f"the page lays the sample out with {FAMILY}: {widths[0]:.0f} px at 12 px")


def fonts_panel(stack, font_file, shots):
    driver = stack.driver
    bitmap = Bitmap(font_file, SAMPLE)
    driver.click("tab-font")
    e2e.wait_for("the pixel font samples", lambda: driver.text(f"pixel-font-{SIZE}"))
    page_uses_the_font(driver, bitmap)
    for scale in (1, 2, 3):
        name = f"pixel-font-{SIZE * scale}"
        shot = element_shot(driver, name, os.path.join(shots, f"{name}.png"))
        extra = colours(shot) - {TEXT, CARD}
        if extra:
            raise e2e.Failure(f"{name} holds {len(extra)} colours besides text and background "
                              f"(smoothing), e.g. {sorted(extra)[:4]}")
        if shot.height != LINE * scale:
            raise e2e.Failure(f"{name} is {shot.height} px high, not a {LINE * scale} px line")
        compare(name, mask(shot, TEXT, (0, 0, shot.width, shot.height)), bitmap.scaled(scale), bitmap, scale)
        e2e.step(f"{name}: only the two colours, every glyph FreeType's mono bitmap in {scale}x{scale} blocks")


def device_preview(stack, font_file, shots):
    """The bottom line of the preview ("No wallpaper", white with a black shadow one font pixel down
    and right) at twice the device's size: the shadow's pixels are exactly the glyphs' pixels moved
    by one block, less the glyphs themselves."""
    driver = stack.driver
    scale, left, bottom = 2, 8, 4  # WallpaperPanel's preview zoom and the line's place
    bitmap = Bitmap(font_file, "No wallpaper")
    driver.click("tab-wallpaper")
    e2e.wait_for("the device preview", lambda: driver.text("screen-preview") is not None)
    shot = element_shot(driver, "screen-preview", os.path.join(shots, "pixel-font-preview.png"))
    top = shot.height - bottom - LINE * scale
    box = (0, top, shot.width, shot.height - bottom)
    glyphs = bitmap.scaled(scale, left, 0)
    shadow = {(x + scale, y + scale) for x, y in glyphs} - glyphs
    drawn_shadow = mask(shot, BLACK, box)
    if not glyphs <= mask(shot, WHITE, box):
        raise e2e.Failure("the preview's text is not FreeType's mono bitmap in 2x2 blocks at its place")
    if drawn_shadow != shadow:
        compare("the preview's text shadow", drawn_shadow, shadow, bitmap, scale)
        raise e2e.Failure("the preview's text shadow is in another place than its glyphs")
    # No shades of grey around the glyphs: a smoothed edge would leave neither white nor black.
    ring = {(x + dx, y + dy) for x, y in glyphs | shadow for dx in (-1, 0, 1) for dy in (-1, 0, 1)}
    pixels = shot.load()
    background = colours(shot, (0, 0, shot.width, top))  # above the line: picture or checkerboard
    odd = {pixels[x, y + top] for x, y in ring if 0 <= x < shot.width and 0 <= y < LINE * scale} - {WHITE, BLACK} - background
    if odd:
        raise e2e.Failure(f"the preview's text has smoothed edges: {sorted(odd)[:4]}")
    e2e.step("device preview: the text and its shadow are the font's pixels in 2x2 blocks, nothing smoothed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True, help="the staged application directory")
    parser.add_argument("--sim", required=True, help="the pandrel-sim executable")
    parser.add_argument("--shots", required=True, help="where the screenshots go")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run this under xvfb-run -a")
    os.makedirs(args.shots, exist_ok=True)
    font_file = os.path.join(args.app, "Fonts", "fusion_pixel_12px.ttf")

    def out_of_time(*_):
        raise e2e.Failure(f"the run took longer than {e2e.RUN_SECONDS} s")

    def stopped(signum, _):
        raise e2e.Failure(f"stopped by signal {signum}")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGINT, stopped)
    signal.alarm(e2e.RUN_SECONDS)
    try:
        with e2e.Stack(args) as stack:
            stack.open_app()
            fonts_panel(stack, font_file, args.shots)
            device_preview(stack, font_file, args.shots)
    except e2e.Failure as why:
        print(f"FAILED pixel font: {why}")
        sys.exit(1)
    finally:
        signal.alarm(0)
    print("PASSED pixel font")


if __name__ == "__main__":
    main()
