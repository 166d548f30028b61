"""python3-bleak doing bluez_bench's writes and notifications against the sim on the bus of
DBUS_SYSTEM_BUS_ADDRESS. Arguments: commands requests notifications size. Prints three rates per second."""
import asyncio
import sys
import time

from bleak import BleakClient, BleakScanner
from dbus_fast import Message
from dbus_fast.aio import MessageBus
from dbus_fast.constants import BusType

ADDRESS = "C4:7C:8D:6A:3A:7C"
RXTX = "00001f1f-0000-1000-8000-00805f9b34fb"


async def main(commands, requests, notifications, size):
    device = await BleakScanner.find_device_by_address(ADDRESS, timeout=10)
    if device is None:
        sys.exit("bleak: no Q5")
    data = bytes([0x42]) * size
    async with BleakClient(device, timeout=10) as client:
        start = time.monotonic()
        for _ in range(commands):
            await client.write_gatt_char(RXTX, data, response=False)
        command_rate = commands / (time.monotonic() - start)
        start = time.monotonic()
        for _ in range(requests):
            await client.write_gatt_char(RXTX, data, response=True)
        request_rate = requests / (time.monotonic() - start)

        received = 0
        finished = asyncio.Event()

        def on_value(_, value):
            nonlocal received
            if int.from_bytes(value[:4], "little") != received:
                sys.exit("bleak: notification out of order or lost")
            received += 1
            if received == notifications:
                finished.set()

        await client.start_notify(RXTX, on_value)
        control = await MessageBus(bus_type=BusType.SYSTEM).connect()
        start = time.monotonic()
        await control.call(Message(destination="org.bluez", path="/org/pandrel/Sim", interface="org.pandrel.Sim1",
                                   member="Flood", signature="squuu", body=[ADDRESS, 0x1F1F, notifications, size, 0]))
        await asyncio.wait_for(finished.wait(), 120)
        notification_rate = notifications / (time.monotonic() - start)
        control.disconnect()
    print(f"{command_rate:.1f} {request_rate:.1f} {notification_rate:.1f}")


asyncio.run(main(*(int(a) for a in sys.argv[1:5])))
