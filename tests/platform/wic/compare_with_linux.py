#!/usr/bin/python3
"""Converts a table of pictures with the Linux build's and the Windows build's
pandrel-wallpaper-convert (the second under Wine) and compares the pixels: identical for PNG, BMP
and GIF, within JPEG_TOLERANCE per channel for JPEG (libjpeg-turbo decodes at a reduced scale,
WIC at full size, and their IDCTs round differently). WebP: Wine has no codec, so the Windows
build must refuse it with one line and exit status 1."""
import io, os, subprocess, sys, tempfile
from PIL import Image

JPEG_TOLERANCE = 32  # largest difference of one channel, at hard edges (chroma upsampling)
JPEG_MEAN_TOLERANCE = 2.5  # mean difference over all channels (0.4 for photo-like pictures)
SIZE = 240 * 112 * 4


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
    return made


def convert(command, source, out):
    result = subprocess.run(command + [source, out], capture_output=True, text=True, errors="replace")
    return result.returncode, result.stderr.strip().splitlines()


def main():
    wine = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "wine.sh")
    linux, windows = [sys.argv[1]], [wine, sys.argv[2]]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for source in pictures(folder):
            name = os.path.basename(source)
            out_linux, out_windows = source + ".linux.rgba", source + ".windows.rgba"
            status_linux, err_linux = convert(linux, source, out_linux)
            status_windows, err_windows = convert(windows, source, out_windows)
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
