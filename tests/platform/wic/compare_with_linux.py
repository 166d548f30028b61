#!/usr/bin/python3
"""Converts a table of pictures with the Linux build's and the Windows build's
pandrel-wallpaper-convert (the second under Wine) and compares the pixels: identical for PNG, BMP
and GIF, within JPEG_TOLERANCE per channel for JPEG (libjpeg-turbo decodes at a reduced scale,
WIC at full size, and their IDCTs round differently). WebP: Wine has no codec, so the Windows
build must refuse it with one line and exit status 1; a truncated picture both builds refuse so.
Pictures with a colour profile are compared as JPEG; where Wine's colour transform leaves the
colours as they are, that case says so and is skipped."""
import ctypes, os, struct, subprocess, sys, tempfile
from PIL import Image

JPEG_TOLERANCE = 32  # largest difference of one channel, at hard edges (chroma upsampling)
JPEG_MEAN_TOLERANCE = 2.5  # mean difference over all channels (0.4 for photo-like pictures)
SIZE = 240 * 112 * 4
REFUSED = {"truncated.jpg"}
COLOUR_MANAGED = {"adobe-rgb.jpg", "cmyk.jpg"}


def picture(width, height, alpha=False):
    image = Image.new("RGBA" if alpha else "RGB", (width, height))
    image.putdata([((x * 7 + y) % 256, (y * 5) % 256, (x * y) % 256, (x + 2 * y) % 256)[: 4 if alpha else 3]
                   for y in range(height) for x in range(width)])
    return image


def photo(width, height):
    """Smooth shading with a few hard edges, as photographs have (the pattern above is all edges)."""
    image = Image.new("RGB", (width, height))
    image.putdata([(x * 255 // width, y * 255 // height, 255 if (x // 97 + y // 61) % 2 else 40)
                   for y in range(height) for x in range(width)])
    return image


def exif_orientation(value):
    exif = Image.Exif()
    exif[0x0112] = value
    return exif.tobytes()


def adobe_rgb_profile():
    """Adobe RGB (1998) as Little CMS makes it: its primaries, D65, gamma 563/256."""
    lcms = ctypes.CDLL("liblcms2.so.2")
    lcms.cmsCreateRGBProfile.restype = lcms.cmsBuildGamma.restype = ctypes.c_void_p
    xyY = ctypes.c_double * 3
    white = xyY(0.3127, 0.3290, 1.0)
    primaries = (xyY * 3)(xyY(0.64, 0.33, 1.0), xyY(0.21, 0.71, 1.0), xyY(0.15, 0.06, 1.0))
    curve = lcms.cmsBuildGamma(None, ctypes.c_double(563 / 256))
    profile = lcms.cmsCreateRGBProfile(white, primaries, (ctypes.c_void_p * 3)(curve, curve, curve))
    size = ctypes.c_uint32(0)
    lcms.cmsSaveProfileToMem(ctypes.c_void_p(profile), None, ctypes.byref(size))
    data = ctypes.create_string_buffer(size.value)
    lcms.cmsSaveProfileToMem(ctypes.c_void_p(profile), data, ctypes.byref(size))
    return data.raw


def gif_with_offset(path, screen, left, top, frame):
    """A GIF whose only frame is smaller than its logical screen and placed at (left, top)."""
    frame.save(path)
    data = bytearray(open(path, "rb").read())
    struct.pack_into("<HH", data, 6, *screen)
    table = 3 * 2 ** ((data[10] & 7) + 1) if data[10] & 0x80 else 0
    at = 13 + table
    while data[at] == 0x21:  # extensions before the image: skipped block by block
        at += 2
        while data[at]:
            at += data[at] + 1
        at += 1
    assert data[at] == 0x2C
    struct.pack_into("<HH", data, at + 1, left, top)
    open(path, "wb").write(data)


def pictures(folder):
    made = []
    def save(name, image, **options):
        path = os.path.join(folder, name)
        image.save(path, **options)
        made.append(path)
    save("wide.png", picture(640, 200))
    save("tall-alpha.png", picture(150, 400, alpha=True))
    save("small-enlarged.png", picture(60, 30))
    save("grey.png", picture(500, 300).convert("L"))
    save("photo.bmp", picture(700, 350))
    save("tiny.bmp", picture(33, 17))
    save("palette.gif", picture(480, 224).convert("P", palette=Image.ADAPTIVE))
    save("photo.jpg", photo(800, 500), quality=92)
    save("turned.jpg", photo(300, 700), quality=92, exif=exif_orientation(6))
    save("mirrored.jpg", photo(900, 400), quality=92, exif=exif_orientation(2))
    save("noisy.jpg", picture(640, 400), quality=92)
    save("still.webp", picture(320, 160), lossless=True)
    save("turned-exif.png", picture(300, 700), exif=exif_orientation(6))
    offset = os.path.join(folder, "offset.gif")
    gif_with_offset(offset, (480, 224), 100, 40, picture(200, 120).convert("P", palette=Image.ADAPTIVE))
    made.append(offset)
    offset_alpha = os.path.join(folder, "offset-alpha.gif")
    frame = picture(200, 120).convert("P", palette=Image.ADAPTIVE)
    frame.info["transparency"] = 0
    gif_with_offset(offset_alpha, (300, 300), 60, 150, frame)
    made.append(offset_alpha)
    # A chosen path longer than MAX_PATH (260).
    deep = os.path.join(folder, *["folder-with-a-long-name-" + "x" * 40] * 5)
    os.makedirs(deep)
    save(os.path.relpath(os.path.join(deep, "deep.png"), folder), picture(640, 200))
    # The start of a large JPEG: the headers claim 7000 x 7000, the data ends early.
    whole = os.path.join(folder, "whole.jpg")
    photo(7000, 7000).convert("L").save(whole, quality=92)
    truncated = os.path.join(folder, "truncated.jpg")
    open(truncated, "wb").write(open(whole, "rb").read()[:60000])
    os.remove(whole)
    made.append(truncated)
    save("adobe-rgb.jpg", photo(800, 500), quality=92, icc_profile=adobe_rgb_profile())
    rgb = os.path.join(folder, "for-cmyk.png")
    photo(800, 500).save(rgb)
    cmyk = os.path.join(folder, "cmyk.jpg")
    subprocess.run(["vips", "icc_transform", rgb, cmyk + "[Q=92]", "cmyk"], check=True)
    os.remove(rgb)
    made.append(cmyk)
    return made


def without_profile(jpeg):
    """The JPEG's bytes without its ICC_PROFILE segments (APP2), the pixels untouched."""
    out, at = bytearray(jpeg[:2]), 2
    while jpeg[at] == 0xFF and jpeg[at + 1] not in (0xDA, 0xD9):
        length = struct.unpack_from(">H", jpeg, at + 2)[0]
        segment = jpeg[at:at + 2 + length]
        if not (jpeg[at + 1] == 0xE2 and segment[4:16] == b"ICC_PROFILE\0"):
            out += segment
        at += 2 + length
    return bytes(out + jpeg[at:])


def convert(command, source, out):
    if command[0] == "wine":  # the paths as Windows names them, through Wine's drive Z:
        source, out = ("Z:" + path.replace("/", "\\") for path in (source, out))
    result = subprocess.run(command + [source, out], capture_output=True, text=True, errors="replace")
    return result.returncode, result.stderr.strip().splitlines()


def main():
    wine = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "wine.sh")
    linux, windows = [sys.argv[1]], [wine, sys.argv[2]]

    def wine_leaves_colours(source):
        """Whether the Windows build gives the same pixels with the picture's profile as without."""
        bare = source + ".bare.jpg"
        open(bare, "wb").write(without_profile(open(source, "rb").read()))
        convert(windows, bare, bare + ".rgba")
        convert(windows, source, source + ".again.rgba")
        return open(bare + ".rgba", "rb").read() == open(source + ".again.rgba", "rb").read()

    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for source in pictures(folder):
            name = os.path.basename(source)
            # Beside the picture's folder: the output file is written with no long-path support.
            out_linux, out_windows = (os.path.join(folder, name + kind) for kind in (".linux.rgba", ".windows.rgba"))
            status_linux, err_linux = convert(linux, source, out_linux)
            status_windows, err_windows = convert(windows, source, out_windows)
            if name in REFUSED:
                if status_linux != 1 or len(err_linux) != 1 or status_windows != 1 or len(err_windows) != 1:
                    failures.append(f"{name}: not refused with one line by both: Linux {status_linux} "
                                    f"{err_linux}, Windows {status_windows} {err_windows}")
                else:
                    print(f"{name}: refused by both: {err_linux[0]} / {err_windows[0]}")
                continue
            if status_linux != 0:
                failures.append(f"{name}: the Linux build refused it: {err_linux}")
                continue
            if name.endswith(".webp"):
                if status_windows not in (0, 1) or (status_windows == 1 and len(err_windows) != 1):
                    failures.append(f"{name}: Windows gave {status_windows} {err_windows}")
                if status_windows == 1:
                    print(f"{name}: refused on Windows as expected: {err_windows[0]}")
                    continue
            elif status_windows != 0:
                failures.append(f"{name}: the Windows build refused it: {err_windows}")
                continue
            a, b = open(out_linux, "rb").read(), open(out_windows, "rb").read()
            if len(a) != SIZE or len(b) != SIZE:
                failures.append(f"{name}: sizes {len(a)} and {len(b)}")
                continue
            differences = [abs(x - y) for x, y in zip(a, b)]
            largest, mean = max(differences), sum(differences) / SIZE
            exact = not name.endswith(".jpg") and not name.endswith(".webp")
            ok = largest == 0 if exact else largest <= JPEG_TOLERANCE and mean <= JPEG_MEAN_TOLERANCE
            if not ok and name in COLOUR_MANAGED and wine_leaves_colours(source):
                print(f"{name}: largest difference {largest}, mean {mean:.3f}: SKIPPED, the same pixels "
                      "on Windows with the profile as without: Wine's colour transform converts nothing")
                continue
            print(f"{name}: largest difference {largest}, mean {mean:.3f} ({'ok' if ok else 'FAILED'})")
            if not ok:
                failures.append(f"{name}: largest difference {largest}, mean {mean:.3f}")
        # A file that is no picture: the same refusal on both, one line each.
        junk = os.path.join(folder, "notes.txt")
        open(junk, "w").write("no picture")
        for command in (linux, windows):
            status, err = convert(command, junk, junk + ".rgba")
            if status != 1 or len(err) != 1 or "notes.txt: " not in err[0]:
                failures.append(f"notes.txt with {command[-1]}: {status} {err}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
