"""Throughput of python3-bleak as the central on hci0 against pandrel-sim-peripheral on hci1, on the
real stack inside the guest, with a bare D-Bus client (dbus-fast, no bleak layers) doing the same in
the same run as the reference:
  writes per second without response and with response to 0x1F1F (each echo received), and
  notifications per second from the peripheral's flood on 0x1F1F (all received, in order).
Run: scripts/realstack/run-in-guest.sh -- /usr/bin/python3 bench/realstack/bleak_bench.py \
       --peripheral build/sim/peripheral/pandrel-sim-peripheral"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "realstack"))
from realstack import (RXTX, BusWatch, Peripheral, changed, connect_client, device_path,  # noqa: E402
                       peripheral_path_arg, wait_until)

FLOOD = 2000
WRITES_WITHOUT_RESPONSE = 400
WRITES_WITH_RESPONSE = 150


async def bleak_side(peripheral, watch):
    client, _ = await connect_client(peripheral, watch)
    values = []
    done = asyncio.Event()
    expected = [FLOOD]

    def on_value(_c, data):
        values.append(bytes(data))
        if len(values) >= expected[0]:
            done.set()

    start = time.monotonic()
    await client.start_notify(RXTX, on_value)
    await asyncio.wait_for(done.wait(), 120)
    flood = FLOOD / (time.monotonic() - start)
    sequence = [int.from_bytes(v[:4], "little") for v in values[:FLOOD]]
    assert sorted(sequence) == list(range(FLOOD)), "flood values lost or repeated"
    # With EATT (bluetoothd -E: one ATT bearer plus enhanced ones) notifications spread over the
    # bearers and can arrive out of order; none is lost.
    print(f"bleak: {sum(1 for i, v in enumerate(sequence) if v != i)} of {FLOOD} flood values out of place")
    rates = {"notifications": flood}
    for kind, count, response in (("writes without response", WRITES_WITHOUT_RESPONSE, False),
                                  ("writes with response", WRITES_WITH_RESPONSE, True)):
        values.clear()
        done.clear()
        expected[0] = count
        start = time.monotonic()
        for i in range(count):
            await client.write_gatt_char(RXTX, i.to_bytes(4, "little") + bytes(16), response=response)
        await asyncio.wait_for(done.wait(), 120)
        rates[kind] = count / (time.monotonic() - start)
    await client.disconnect()
    return rates


async def bare_side(peripheral, watch):
    path = device_path(peripheral.address)
    await watch.discover(peripheral.address)
    chrc = await watch.connect(peripheral.address, RXTX)
    values = lambda since: [m for at, m in watch.since(since)
                            if m.path == chrc and changed(m, "org.bluez.GattCharacteristic1", "Value") is not None]
    start = time.monotonic()
    await watch.call("org.bluez", chrc, "org.bluez.GattCharacteristic1", "StartNotify")
    await wait_until(lambda: len(values(start)) >= FLOOD, 120, "the flood")
    rates = {"notifications": FLOOD / (time.monotonic() - start)}
    sequence = [int.from_bytes(bytes(changed(m, "org.bluez.GattCharacteristic1", "Value"))[:4], "little")
                for m in values(start)][:FLOOD]
    assert sorted(sequence) == list(range(FLOOD)), "flood values lost or repeated"
    print(f"bare D-Bus: {sum(1 for i, v in enumerate(sequence) if v != i)} of {FLOOD} flood values out of place")
    for kind, count, type_ in (("writes without response", WRITES_WITHOUT_RESPONSE, "command"),
                               ("writes with response", WRITES_WITH_RESPONSE, "request")):
        start = time.monotonic()
        for i in range(count):
            await watch.write_value(chrc, i.to_bytes(4, "little") + bytes(16), type_)
        await wait_until(lambda: len(values(start)) >= count, 120, f"{count} echoes")
        rates[kind] = count / (time.monotonic() - start)
    await watch.call("org.bluez", path, "org.bluez.Device1", "Disconnect", timeout=30)
    return rates


async def main():
    executable = peripheral_path_arg(sys.argv)
    watch = await BusWatch().start()
    results = {}
    # bleak first: its service map goes stale when a new peripheral changes the database (see
    # bleak_central.py), and the bare client does not care.
    for side in ("bleak", "bare D-Bus"):
        # A fresh peripheral each time, so each side gets its own flood.
        peripheral = await Peripheral(executable, "--flood", str(FLOOD), "--readvertise").start()
        try:
            results[side] = await (bleak_side(peripheral, watch) if side == "bleak" else bare_side(peripheral, watch))
        finally:
            await peripheral.stop()
    watch.close()
    for kind in ("writes without response", "writes with response", "notifications"):
        bare, bleak = results["bare D-Bus"][kind], results["bleak"][kind]
        print(f"{kind:24s} bleak {bleak:8.1f}/s   bare D-Bus {bare:8.1f}/s   bleak/bare {bleak / bare:5.2f}")


if __name__ == "__main__":
    asyncio.run(main())
