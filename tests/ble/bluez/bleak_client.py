"""python3-bleak against the sim: scan, connect, start_notify, write with and without response."""
import asyncio
import sys

from bleak import BleakClient, BleakScanner

RXTX = "00001f1f-0000-1000-8000-00805f9b34fb"


async def main():
    device = await BleakScanner.find_device_by_filter(
        lambda d, ad: (ad.local_name or "").startswith("QL_Q5"), timeout=10)
    if device is None:
        sys.exit("bleak: the Q5 was not found")
    received = asyncio.Queue()
    async with BleakClient(device, timeout=10) as client:
        await client.start_notify(RXTX, lambda _, data: received.put_nowait(bytes(data)))
        await client.write_gatt_char(RXTX, b"\x01\x02", response=True)
        first = await asyncio.wait_for(received.get(), 5)
        await client.write_gatt_char(RXTX, b"\x03", response=False)
        second = await asyncio.wait_for(received.get(), 5)
        if (first, second) != (b"\x01\x02", b"\x03"):
            sys.exit(f"bleak: echoes were {first!r}, {second!r}")
        await client.stop_notify(RXTX)
    print("bleak: scan, connect, notify and both writes worked")


asyncio.run(asyncio.wait_for(main(), 60))
