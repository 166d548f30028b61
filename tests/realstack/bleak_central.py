"""python3-bleak as the central on hci0 against pandrel-sim-peripheral on hci1, on the real stack
(run inside the guest by scripts/realstack/run-in-guest.sh). Each step prints PASS or fails the run;
NOTE lines record what the real bluetoothd did, for the code that has to match it."""
import asyncio
import sys
import time

from bleak import BleakScanner
from bleak.exc import BleakError

from realstack import (BATTERY_LEVEL, BATTERY_SERVICE, OTA, Q5_SERVICE, RXTX, BluezError, BusWatch,
                       Peripheral, changed, connect_client, connection_events, device_path, peripheral_path_arg,
                       wait_until)

STEP_TIMEOUT = 150


class Notifications:
    def __init__(self):
        self.values = {RXTX: [], OTA: [], BATTERY_LEVEL: []}

    def handler(self, uuid):
        return lambda _characteristic, data: self.values[uuid].append(bytes(data))


def ota_count(value):
    return int.from_bytes(value, "little")


async def scan(peripheral, watch):
    reports = []
    start = time.monotonic()

    def seen(device, advertisement):
        if device.address == peripheral.address:
            reports.append((time.monotonic() - start, advertisement.local_name, advertisement.rssi))

    async with BleakScanner(detection_callback=seen, adapter="hci0"):
        await wait_until(lambda: reports, 30, "the peripheral's advertisement")
        await asyncio.sleep(5)
    name, rssi = reports[0][1], reports[0][2]
    assert name == peripheral.name and name.startswith("QL_Q5-") and len(name) == 10, name
    assert isinstance(rssi, int) and -127 <= rssi <= 127, rssi
    rssi_signals = [m for at, m in watch.since(start)
                    if m.path == device_path(peripheral.address) and changed(m, "org.bluez.Device1", "RSSI") is not None]
    print(f"PASS scan: {name} at {peripheral.address}, RSSI {rssi}")
    print(f"NOTE scan: {len(reports)} reports in {reports[-1][0] - reports[0][0]:.1f} s, "
          f"{len(rssi_signals)} RSSI PropertiesChanged, RSSI values {sorted({r[2] for r in reports})}")


async def connect(peripheral, watch, notifications):
    client, start = await connect_client(peripheral, watch)
    path = device_path(peripheral.address)
    events = connection_events(watch, peripheral, start)
    resolved = [at for at, e in events if e == "ServicesResolved=True"]
    added = [at for at, e in events if e.startswith("added")]
    services = {s.uuid: s for s in client.services}
    assert Q5_SERVICE in services, list(services)
    assert {RXTX, OTA} <= {c.uuid for c in services[Q5_SERVICE].characteristics}
    objects = await watch.objects()
    battery1 = objects.get(path, {}).get("org.bluez.Battery1")
    battery_chrc = BATTERY_SERVICE in services and any(c.uuid == BATTERY_LEVEL for c in services[BATTERY_SERVICE].characteristics)
    assert battery_chrc or battery1, "neither 0x2A19 nor Battery1"
    print("PASS connect: 0xFFF0 with 0x1F1F and 0x331F; battery as "
          + ("GattCharacteristic1 0x2A19" if battery_chrc else "") + (" and " if battery_chrc and battery1 else "")
          + (f"Battery1 (Percentage {battery1['Percentage'].value})" if battery1 else ""))
    if added and resolved:
        print(f"NOTE connect: {len(added)} GATT objects added, the last at {max(added):.2f} s; ServicesResolved "
              f"true at {resolved[0]:.2f} s ({'after' if resolved[0] >= max(added) else 'before'} the last object)")
    else:
        print(f"NOTE connect: events {events}")
    for uuid in (RXTX, OTA) + ((BATTERY_LEVEL,) if battery_chrc else ()):
        await client.start_notify(uuid, notifications.handler(uuid))
    return client, battery_chrc


async def notifications_and_writes(client, watch, peripheral, notifications, battery_chrc):
    path = device_path(peripheral.address)
    await client.write_gatt_char(RXTX, b"\x10\x20", response=True)
    await wait_until(lambda: b"\x10\x20" in notifications.values[RXTX], 10, "echo of a request write")
    await client.write_gatt_char(RXTX, b"\x30", response=False)
    await wait_until(lambda: b"\x30" in notifications.values[RXTX], 10, "echo of a command write")
    print("PASS writes with and without response on 0x1F1F, each echoed")
    before = len(notifications.values[OTA])
    await client.write_gatt_char(OTA, bytes(100), response=True)
    await client.write_gatt_char(OTA, bytes(50), response=False)
    await wait_until(lambda: len(notifications.values[OTA]) >= before + 2, 10, "two firmware acknowledgements")
    counts = [ota_count(v) for v in notifications.values[OTA][before:]]
    assert counts[1] - counts[0] == 50 and counts[0] >= 100, counts
    print(f"PASS 0x331F acknowledges firmware data with a running count: {counts}")
    start = time.monotonic()
    if battery_chrc:
        await wait_until(lambda: len(notifications.values[BATTERY_LEVEL]) >= 2, 20, "battery notifications")
        levels = [v[0] for v in notifications.values[BATTERY_LEVEL]]
        assert levels == sorted(levels, reverse=True) and levels[0] > levels[-1], levels
        print(f"PASS 0x2A19 notifies a falling battery level: {levels}")
    percentages = lambda: [changed(m, "org.bluez.Battery1", "Percentage") for _, m in watch.since(start)
                           if m.path == path and changed(m, "org.bluez.Battery1", "Percentage") is not None]
    try:
        await wait_until(lambda: percentages(), 10, "Battery1 Percentage changes")
        print(f"NOTE battery: Battery1 Percentage changes too: {percentages()}")
    except AssertionError:
        print("NOTE battery: no Battery1 Percentage changes")


async def two_request_writes(watch, peripheral, notifications):
    chrc = await watch.characteristic_path(device_path(peripheral.address), RXTX)
    before = len(notifications.values[RXTX])
    # Both calls leave this process back to back, so bluetoothd has the second while the first is
    # still on the link.
    outcomes = await asyncio.gather(watch.write_value(chrc, b"\x41", "request"),
                                    watch.write_value(chrc, b"\x42", "request"), return_exceptions=True)
    for outcome in outcomes:
        assert outcome is None or (isinstance(outcome, BluezError) and outcome.name == "org.bluez.Error.InProgress"), outcome
    assert outcomes[0] is None
    accepted = [v for v, o in zip((b"\x41", b"\x42"), outcomes) if o is None]
    await wait_until(lambda: len(notifications.values[RXTX]) >= before + len(accepted), 10, "echoes of accepted writes")
    await asyncio.sleep(0.5)
    assert notifications.values[RXTX][before:] == accepted, notifications.values[RXTX][before:]
    print(f"PASS two request writes in a row: {len(accepted)} accepted and echoed once each")
    print("NOTE two request writes: " + ("BlueZ refused the second with org.bluez.Error.InProgress"
                                         if len(accepted) == 1 else "BlueZ took both"))


async def disconnect(client, watch, peripheral):
    await client.disconnect()
    objects = await watch.objects()
    assert not objects[device_path(peripheral.address)]["org.bluez.Device1"]["Connected"].value
    print("PASS disconnect")


async def reconnect(peripheral, watch):
    notifications = Notifications()
    client, _ = await connect_client(peripheral, watch)
    await client.start_notify(RXTX, notifications.handler(RXTX))
    sent = [bytes([0x60, i]) for i in range(10)]
    for i, value in enumerate(sent):
        await client.write_gatt_char(RXTX, value, response=i % 2 == 0)
    await wait_until(lambda: len(notifications.values[RXTX]) >= len(sent), 20, "ten echoes")
    await asyncio.sleep(1)
    assert notifications.values[RXTX] == sent, notifications.values[RXTX]
    print("PASS reconnect: every value arrived once, in order")
    return client, notifications


async def killed_mid_write(client, watch, peripheral, notifications):
    path = device_path(peripheral.address)
    done = 0
    failure = None
    start = time.monotonic()
    for i in range(200):
        if done == 5:
            peripheral.kill()
            killed_at = time.monotonic()
        try:
            await asyncio.wait_for(client.write_gatt_char(RXTX, bytes([0x70, i]), response=True), 30)
            done += 1
        except asyncio.TimeoutError:
            raise AssertionError("a write hung after the peripheral was killed")
        except (BleakError, EOFError, OSError) as error:
            failure = error
            break
    assert failure is not None, "writes kept succeeding after the peripheral was killed"
    settled = time.monotonic() - killed_at
    await peripheral.process.wait()
    objects = await watch.objects()
    connected = objects.get(path, {}).get("org.bluez.Device1", {}).get("Connected")
    remaining = [p for p, i in objects.items() if p.startswith(path + "/") and "org.bluez.GattCharacteristic1" in i]
    print(f"PASS peripheral killed mid-write: the write in flight failed after {settled:.2f} s "
          f"({type(failure).__name__}: {failure})")
    print(f"NOTE killed: link connected afterwards: {connected.value if connected else None}; "
          f"{len(remaining)} characteristics left on the device; "
          f"{sum(1 for _, m in watch.since(start) if m.member == 'InterfacesRemoved')} InterfacesRemoved")
    await client.disconnect()
    await peripheral.start()
    # Raw D-Bus from here: bleak 0.20 keeps in its service map the services BlueZ removed when the
    # peripheral's database changed on a live link, and its next connect fails with a KeyError.
    start = time.monotonic()
    chrc = await watch.connect(peripheral.address, RXTX)
    await watch.call("org.bluez", chrc, "org.bluez.GattCharacteristic1", "StartNotify")
    await watch.write_value(chrc, b"\x77", "request")
    echoed = lambda: any(m.path == chrc and changed(m, "org.bluez.GattCharacteristic1", "Value") == b"\x77"
                         for _, m in watch.since(start))
    await wait_until(echoed, 10, "echo after the restart")
    await watch.call("org.bluez", path, "org.bluez.Device1", "Disconnect", timeout=30)
    print("PASS restarted peripheral: the next connect works")


async def main():
    executable = peripheral_path_arg(sys.argv)
    watch = await BusWatch().start()
    peripheral = Peripheral(executable, "--battery-interval-ms", "1500", "--readvertise")
    await peripheral.start()
    try:
        await asyncio.wait_for(scan(peripheral, watch), STEP_TIMEOUT)
        notifications = Notifications()
        client, battery_chrc = await asyncio.wait_for(connect(peripheral, watch, notifications), STEP_TIMEOUT)
        await asyncio.wait_for(notifications_and_writes(client, watch, peripheral, notifications, battery_chrc), STEP_TIMEOUT)
        await asyncio.wait_for(two_request_writes(watch, peripheral, notifications), STEP_TIMEOUT)
        await asyncio.wait_for(disconnect(client, watch, peripheral), STEP_TIMEOUT)
        client, notifications = await asyncio.wait_for(reconnect(peripheral, watch), STEP_TIMEOUT)
        await asyncio.wait_for(killed_mid_write(client, watch, peripheral, notifications), 2 * STEP_TIMEOUT)
    finally:
        await peripheral.stop()
        watch.close()
    print("all real-stack steps passed")


if __name__ == "__main__":
    asyncio.run(main())
