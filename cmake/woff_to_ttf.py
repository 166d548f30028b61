"""woff_to_ttf.py WOFF TTF: the pixel font's web font as a TrueType file.

Checks that the WOFF is the whole font (TrueType outlines, tens of thousands of glyphs), not one
of the package's subsets, and writes TTF whole or not at all. The font's own timestamps are kept,
so the same WOFF always gives the same bytes."""
import os
import sys

from fontTools.ttLib import TTFont

MIN_GLYPHS = 30000


def main(source, target):
    font = TTFont(source, recalcTimestamp=False)
    if font.flavor != "woff":
        sys.exit(f"{source}: not a WOFF file")
    if "glyf" not in font:
        sys.exit(f"{source}: no TrueType outlines")
    glyphs = len(font.getGlyphOrder())
    if glyphs < MIN_GLYPHS:
        sys.exit(f"{source}: {glyphs} glyphs, a subset rather than the whole font")
    font.flavor = None
    temporary = target + ".tmp"
    font.save(temporary, reorderTables=True)
    os.replace(temporary, target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
