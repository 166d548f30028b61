"""Pillow's way to the same wallpaper, timed inside Python: prints the median milliseconds."""
import statistics
import sys
import time

from PIL import Image, ImageOps

Image.MAX_IMAGE_PIXELS = None  # the 12000 x 9000 test picture is larger than its warning limit

path, width, height, repetitions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])


def convert():
    image = Image.open(path)
    if image.format == "JPEG":
        image.draft("RGB", (width, height))  # the smallest decoding scale that still covers W x H
    image = ImageOps.exif_transpose(image)
    image = ImageOps.fit(image, (240, 112), method=Image.BOX)
    data = image.convert("RGBA").convert("RGBa").tobytes()  # premultiplied
    assert len(data) == 107520


convert()
times = []
for _ in range(repetitions):
    start = time.perf_counter()
    convert()
    times.append((time.perf_counter() - start) * 1000)
print(statistics.median(times))
