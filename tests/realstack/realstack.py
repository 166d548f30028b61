"""Shared pieces of the real-stack checks: the peripheral process and a raw view of BlueZ's bus."""
import asyncio
import os
import signal
import time

from bleak import BleakClient
from bleak.exc import BleakError
from dbus_fast import BusType, Message, MessageType, Variant
from dbus_fast.aio import MessageBus


def uuid16(short):
    return f"0000{short:04x}-0000-1000-8000-00805f9b34fb"


RXTX, OTA, BATTERY_LEVEL = uuid16(0x1F1F), uuid16(0x331F), uuid16(0x2A19)
Q5_SERVICE, BATTERY_SERVICE = uuid16(0xFFF0), uuid16(0x180F)


class Peripheral:
    """pandrel-sim-peripheral on hci1, started and stopped by the checks."""

    def __init__(self, executable, *options):
        self.executable = executable
        self.options = list(options)
        self.process = None
        self.name = self.address = None

    async def start(self, timeout=30):
        self.process = await asyncio.create_subprocess_exec(
            self.executable, "--adapter", "hci1", *self.options, stdout=asyncio.subprocess.PIPE)
        line = await asyncio.wait_for(self.process.stdout.readline(), timeout)
        words = line.decode().split()
        if len(words) != 3 or words[0] != "ready":
            raise RuntimeError(f"peripheral did not start: {line!r}")
        _, self.name, self.address = words
        return self

    def kill(self):
        self.process.send_signal(signal.SIGKILL)

    async def stop(self):
        if self.process and self.process.returncode is None:
            self.process.terminate()
            try:
                await asyncio.wait_for(self.process.wait(), 10)
            except asyncio.TimeoutError:
                self.process.kill()
                await self.process.wait()


class BusWatch:
    """Every signal org.bluez sends, with the time it came, for checking what the stack emits."""

    def __init__(self):
        self.bus = None
        self.signals = []  # (monotonic time, message)

    async def start(self):
        self.bus = await MessageBus(bus_type=BusType.SYSTEM).connect()
        self.bus.add_message_handler(self._on_message)
        await self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                        "s", ["type='signal',sender='org.bluez'"])
        return self

    def _on_message(self, message):
        if message.message_type == MessageType.SIGNAL:
            self.signals.append((time.monotonic(), message))

    async def call(self, destination, path, interface, member, signature="", body=(), timeout=20):
        reply = await asyncio.wait_for(self.bus.call(Message(
            destination=destination, path=path, interface=interface, member=member,
            signature=signature, body=list(body))), timeout)
        if reply.message_type == MessageType.ERROR:
            raise BluezError(reply.error_name, reply.body[0] if reply.body else "")
        return reply.body

    async def objects(self):
        (objects,) = await self.call("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
        return objects

    async def characteristic_path(self, device_path, uuid):
        for path, interfaces in (await self.objects()).items():
            chrc = interfaces.get("org.bluez.GattCharacteristic1")
            if path.startswith(device_path + "/") and chrc and chrc["UUID"].value == uuid:
                return path
        return None

    async def write_value(self, path, value, kind):
        await self.call("org.bluez", path, "org.bluez.GattCharacteristic1", "WriteValue", "aya{sv}",
                        [bytes(value), {"type": Variant("s", kind)}])

    async def discover(self, address, timeout=30):
        """Runs an LE discovery on hci0 until BlueZ knows the device of that address."""
        adapter = "org.bluez.Adapter1"
        await self.call("org.bluez", "/org/bluez/hci0", adapter, "SetDiscoveryFilter", "a{sv}",
                        [{"Transport": Variant("s", "le")}])
        await self.call("org.bluez", "/org/bluez/hci0", adapter, "StartDiscovery")
        try:
            deadline = time.monotonic() + timeout
            while device_path(address) not in await self.objects():
                if time.monotonic() > deadline:
                    raise AssertionError(f"{address} not discovered in {timeout} s")
                await asyncio.sleep(0.1)
        finally:
            await self.call("org.bluez", "/org/bluez/hci0", adapter, "StopDiscovery")

    async def connect(self, address, uuid, attempts=4):
        """Connects over bare D-Bus until the characteristic uuid is exported (the first
        connections on the emulated link fail at times, see connect_client); returns its path."""
        path = device_path(address)
        for attempt in range(1, attempts + 1):
            try:
                await self.call("org.bluez", path, "org.bluez.Device1", "Connect", timeout=30)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    device = (await self.objects()).get(path, {}).get("org.bluez.Device1", {})
                    if not device.get("Connected", Variant("b", False)).value:
                        break
                    chrc = await self.characteristic_path(path, uuid)
                    if device["ServicesResolved"].value and chrc:
                        return chrc
                    await asyncio.sleep(0.1)
                failure = "link dropped or services incomplete"
            except BluezError as error:
                failure = str(error)
            print(f"NOTE bare connect attempt {attempt} failed: {failure}")
            try:
                await self.call("org.bluez", path, "org.bluez.Device1", "Disconnect", timeout=30)
            except BluezError:
                pass
            await asyncio.sleep(3)
        raise AssertionError(f"no connection in {attempts} attempts")

    def since(self, start):
        return [(at, m) for at, m in self.signals if at >= start]

    def close(self):
        if self.bus:
            self.bus.disconnect()


class BluezError(Exception):
    def __init__(self, name, text):
        super().__init__(f"{name}: {text}")
        self.name = name


def device_path(address, adapter="hci0"):
    return f"/org/bluez/{adapter}/dev_" + address.replace(":", "_")


def changed(message, interface, prop):
    """The new value of prop when message is a PropertiesChanged of interface carrying it."""
    if message.member != "PropertiesChanged" or message.body[0] != interface or prop not in message.body[1]:
        return None
    return message.body[1][prop].value


async def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        await asyncio.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


async def connect_client(peripheral, watch, attempts=4):
    """A connected BleakClient whose services include 0xFFF0. On the emulated link about one first
    connection in four fails (bluetoothd logs "Device ... is already connected", then the link
    drops during service discovery, or ServicesResolved comes with only 0x1801 exported); each
    failed attempt is printed and the connection tried again, as a program must on a real radio."""
    for attempt in range(1, attempts + 1):
        start = time.monotonic()
        client = BleakClient(peripheral.address, adapter="hci0", timeout=30)
        try:
            await client.connect()
            services = [s.uuid for s in client.services]
            if Q5_SERVICE in services:
                return client, start
            failure = f"services resolved with only {services}"
        except BleakError as error:
            failure = str(error)
        print(f"NOTE connect attempt {attempt} failed: {failure}; "
              f"events: {connection_events(watch, peripheral, start)}")
        await client.disconnect()
        # Past bluetoothd's two-second disconnect timer on both ends before the next attempt.
        await asyncio.sleep(3)
    raise AssertionError(f"no connection in {attempts} attempts")


def connection_events(watch, peripheral, start):
    path = device_path(peripheral.address)
    events = []
    for at, m in watch.since(start):
        for prop in ("Connected", "ServicesResolved"):
            if m.path == path and changed(m, "org.bluez.Device1", prop) is not None:
                events.append((round(at - start, 2), f"{prop}={changed(m, 'org.bluez.Device1', prop)}"))
        if m.member == "InterfacesAdded" and m.body[0].startswith(path + "/"):
            events.append((round(at - start, 2), "added " + ",".join(k.split(".")[-1] for k in m.body[1])))
    return events


def peripheral_path_arg(argv):
    if len(argv) != 3 or argv[1] != "--peripheral" or not os.access(argv[2], os.X_OK):
        raise SystemExit(f"usage: {argv[0]} --peripheral PATH-TO-pandrel-sim-peripheral")
    return argv[2]
