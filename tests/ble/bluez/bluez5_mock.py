#!/usr/bin/python3
"""python-dbusmock's bluez5 template as org.bluez on DBUS_SYSTEM_BUS_ADDRESS, with what the template
leaves out added the way bluetoothd shows it: a Q5 that advertises while discovery runs, whose
Connect sets Connected and then exports its GATT objects and ServicesResolved, whose rxtx echoes
what is written as a Value change, and whose Disconnect takes the GATT objects away again.

Options:
  --known               the Q5's Device1 exists from the start (cached, no RSSI)
  --discovery-delay-ms  StartDiscovery answers this late (the rest of the service keeps answering)
  --connect-delay-ms    Connect makes the link and answers this late
  --wrong IFACE.PROP=V  every object of IFACE gets PROP as an int32 V (a property of another type)
Extra methods on / (org.bluez.Mock): Disconnects(address) -> u, how often Disconnect was called;
SetPowered(adapter, b), as btmgmt powers an adapter off and on; Settled(), answered once every
delayed answer (StartDiscovery, Connect, ServicesResolved) has been given, and Delaying(), answered
once one is on its way: barriers for tests.
The template's own methods (AddAdapter, RemoveAdapter, UpdateProperties...) stay as they are.
"""
import argparse
import ctypes
import os

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

import dbusmock.mockobject
import dbusmock.testcase
from dbusmock.mockobject import objects

BLUEZ = 'org.bluez'
DEVICE = 'org.bluez.Device1'
ADAPTER = 'org.bluez.Adapter1'
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
MOCK = 'org.bluez.Mock'
Q5_ADDRESS = 'C4:7C:8D:6A:3A:7C'
Q5_NAME = 'QL_Q5-3A7C'
BASE = '-0000-1000-8000-00805f9b34fb'

parser = argparse.ArgumentParser()
parser.add_argument('--known', action='store_true')
parser.add_argument('--discovery-delay-ms', type=int, default=0)
parser.add_argument('--connect-delay-ms', type=int, default=0)
parser.add_argument('--wrong', action='append', default=[])
options = parser.parse_args()
wrong = {}
for item in options.wrong:
    key, value = item.split('=')
    interface, prop = key.rsplit('.', 1)
    wrong.setdefault(interface, {})[prop] = dbus.Int32(int(value), variant_level=1)

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbusmock.testcase.DBusTestCase.get_dbus(True)
running = {True}
bus.add_signal_receiver(running.pop, signal_name='Disconnected', path='/org/freedesktop/DBus/Local',
                        dbus_interface='org.freedesktop.DBus.Local')
name = dbus.service.BusName(BLUEZ, bus, allow_replacement=True, replace_existing=True, do_not_queue=True)
root = dbusmock.mockobject.DBusMockObject(name, '/', MOCK, {}, os.devnull, True)
root.AddTemplate('bluez5', None)
objects['/'] = root
disconnects = {}


def added(path, interface, props):
    root.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}',
                    [dbus.ObjectPath(path), {interface: props}])


def removed(path, interface):
    root.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesRemoved', 'oas',
                    [dbus.ObjectPath(path), [interface]])


def update(path, interface, props):
    # dbusmock's UpdateProperties refuses a property the object did not have yet; bluetoothd does not
    if path not in objects:
        return
    objects[path].props.setdefault(interface, {}).update(props)
    objects[path].EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                             [interface, dbus.Dictionary(props, signature='sv'), dbus.Array([], signature='s')])


def typed(interface, props):
    props.update(wrong.get(interface, {}))
    return props


def method(obj, interface, name, fn):
    obj.methods.setdefault(interface, {})[name] = (fn._dbus_in_signature, fn._dbus_out_signature, '', fn)


def add_q5(adapter, rssi):
    # the template's AddDevice announces its own RSSI and types; a Q5 is announced once, as it is
    path = adapter + '/dev_' + Q5_ADDRESS.replace(':', '_')
    if path in objects:
        return path
    props = {
        'Address': dbus.String(Q5_ADDRESS, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Name': dbus.String(Q5_NAME, variant_level=1),
        'Alias': dbus.String(Q5_NAME, variant_level=1),
        'UUIDs': dbus.Array(['00001f10' + BASE], signature='s', variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'Adapter': dbus.ObjectPath(adapter, variant_level=1),
        'LegacyPairing': dbus.Boolean(False, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
    }
    if rssi is not None:
        props['RSSI'] = dbus.Int16(rssi, variant_level=1)
    typed(DEVICE, props)
    root.AddObject(path, DEVICE, props, [])
    device = objects[path]
    for fn in (Connect, Disconnect):
        method(device, DEVICE, fn.__name__, fn)
    added(path, DEVICE, props)
    return path


def gatt(device, add):
    # (service short code, characteristic short codes), in handle order
    layout = [(0x1F10, [(0x1F1F, ['write', 'write-without-response', 'notify']),
                        (0x331F, ['write', 'write-without-response', 'notify'])]),
              (0x180F, [(0x2A19, ['read', 'notify'])])]
    handle = 0x10
    for service_code, characteristics in layout:
        service = f'{device}/service{handle:04x}'
        handle += 1
        if add:
            props = typed(SERVICE, {'UUID': dbus.String(f'{service_code:08x}' + BASE, variant_level=1),
                                    'Device': dbus.ObjectPath(device, variant_level=1),
                                    'Primary': dbus.Boolean(True, variant_level=1),
                                    'Includes': dbus.Array([], signature='o', variant_level=1)})
            root.AddObject(service, SERVICE, props, [])
            added(service, SERVICE, props)
        for code, flags in characteristics:
            path = f'{service}/char{handle:04x}'
            handle += 2
            if add:
                props = typed(CHARACTERISTIC, {
                    'UUID': dbus.String(f'{code:08x}' + BASE, variant_level=1),
                    'Service': dbus.ObjectPath(service, variant_level=1),
                    'Flags': dbus.Array(flags, signature='s', variant_level=1),
                    'Value': dbus.Array([dbus.Byte(100)] if code == 0x2A19 else [], signature='y', variant_level=1),
                    'Notifying': dbus.Boolean(False, variant_level=1)})
                root.AddObject(path, CHARACTERISTIC, props, [])
                characteristic = objects[path]
                characteristic.code = code
                for fn in (ReadValue, WriteValue, StartNotify, StopNotify):
                    method(characteristic, CHARACTERISTIC, fn.__name__, fn)
                added(path, CHARACTERISTIC, props)
            elif path in objects:
                root.RemoveObject(path)
                removed(path, CHARACTERISTIC)
        if not add and service in objects:
            root.RemoveObject(service)
            removed(service, SERVICE)


# Delayed answers still to come, the Settled calls waiting for there to be none and the Delaying
# calls waiting for there to be one.
pending = [0]
settled = []
delaying = []


def later(ms, fn):
    pending[0] += 1
    while delaying:
        delaying.pop()()

    def fire():
        fn()
        pending[0] -= 1
        if not pending[0]:
            while settled:
                settled.pop()()
        return False
    GLib.timeout_add(ms, fire)


@dbus.service.method(MOCK, in_signature='', out_signature='', async_callbacks=('ok', 'fail'))
def Settled(_root, ok, fail):  # pylint: disable=unused-argument
    if pending[0]:
        settled.append(ok)
    else:
        ok()


@dbus.service.method(MOCK, in_signature='', out_signature='', async_callbacks=('ok', 'fail'))
def Delaying(_root, ok, fail):  # pylint: disable=unused-argument
    if pending[0]:
        ok()
    else:
        delaying.append(ok)


@dbus.service.method(DEVICE, in_signature='', out_signature='', async_callbacks=('ok', 'fail'))
def Connect(device, ok, fail):
    if device.props[DEVICE]['Connected']:
        fail(dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected'))
        return

    def link():
        if device.path not in objects:
            fail(dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist'))
            return False
        update(device.path, DEVICE, {'Connected': dbus.Boolean(True, variant_level=1)})
        ok()
        later(50, resolve)
        return False

    def resolve():
        if device.path in objects and device.props[DEVICE]['Connected']:
            gatt(device.path, True)
            update(device.path, DEVICE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})
        return False
    if options.connect_delay_ms:
        later(options.connect_delay_ms, link)
    else:
        link()


@dbus.service.method(DEVICE, in_signature='', out_signature='')
def Disconnect(device):
    disconnects[str(device.props[DEVICE]['Address'])] = disconnects.get(str(device.props[DEVICE]['Address']), 0) + 1
    if not device.props[DEVICE]['Connected']:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    update(device.path, DEVICE, {'ServicesResolved': dbus.Boolean(False, variant_level=1)})
    gatt(device.path, False)
    update(device.path, DEVICE, {'Connected': dbus.Boolean(False, variant_level=1)})


@dbus.service.method(MOCK, in_signature='s', out_signature='u')
def Disconnects(_root, address):
    return dbus.UInt32(disconnects.get(address, 0))


def connected(characteristic):
    device = characteristic.path.rsplit('/', 2)[0]
    return device in objects and objects[device].props[DEVICE]['Connected']


def not_connected():
    return dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.Failed')


@dbus.service.method(CHARACTERISTIC, in_signature='a{sv}', out_signature='ay')
def ReadValue(characteristic, _options):
    if not connected(characteristic):
        raise not_connected()
    return characteristic.props[CHARACTERISTIC]['Value']


@dbus.service.method(CHARACTERISTIC, in_signature='aya{sv}', out_signature='')
def WriteValue(characteristic, value, _options):
    if not connected(characteristic):
        raise not_connected()
    if characteristic.code == 0x1F1F and characteristic.props[CHARACTERISTIC]['Notifying']:
        echo = dbus.Array([dbus.Byte(b) for b in value], signature='y', variant_level=1)
        GLib.idle_add(lambda: update(characteristic.path, CHARACTERISTIC, {'Value': echo}) and False)


@dbus.service.method(CHARACTERISTIC, in_signature='', out_signature='')
def StartNotify(characteristic):
    if not connected(characteristic):
        raise not_connected()
    update(characteristic.path, CHARACTERISTIC, {'Notifying': dbus.Boolean(True, variant_level=1)})


@dbus.service.method(CHARACTERISTIC, in_signature='', out_signature='')
def StopNotify(characteristic):
    update(characteristic.path, CHARACTERISTIC, {'Notifying': dbus.Boolean(False, variant_level=1)})


def start_discovery(adapter):
    update(adapter.path, ADAPTER, {'Discovering': dbus.Boolean(True, variant_level=1)})
    device = add_q5(adapter.path, -58)

    def advertise():
        if adapter.path not in objects or not adapter.props[ADAPTER]['Discovering']:
            return False
        if device in objects and not objects[device].props[DEVICE]['Connected']:
            update(device, DEVICE, typed(DEVICE, {'RSSI': dbus.Int16(-58, variant_level=1)}))
        return True
    advertise()
    GLib.timeout_add(100, advertise)


# Discovery is per client, as in bluetoothd: a second start by the same client is InProgress, the
# adapter discovers while any client wants it, and a client that leaves the bus stops wanting it.
@dbus.service.method(ADAPTER, in_signature='', out_signature='', async_callbacks=('ok', 'fail'),
                     sender_keyword='sender')
def StartDiscovery(adapter, ok, fail, sender=None):
    if not adapter.props[ADAPTER]['Powered']:
        fail(dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady'))
        return
    clients = adapter.__dict__.setdefault('clients', {})
    if sender in clients:
        fail(dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress'))
        return

    def gone(owner):
        if not owner and sender in clients:
            stop(adapter, sender)
    clients[sender] = bus.watch_name_owner(sender, gone)

    def answer():
        if adapter.path in objects and sender in clients and not adapter.props[ADAPTER]['Discovering']:
            start_discovery(adapter)
        ok()
        return False
    if options.discovery_delay_ms:
        later(options.discovery_delay_ms, answer)
    else:
        answer()


def stop(adapter, sender):
    clients = adapter.__dict__.setdefault('clients', {})
    clients.pop(sender).cancel()
    if not clients:
        update(adapter.path, ADAPTER, {'Discovering': dbus.Boolean(False, variant_level=1)})


@dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender')
def StopDiscovery(adapter, sender=None):
    if sender not in adapter.__dict__.setdefault('clients', {}):
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    stop(adapter, sender)


# RemoveDevice as bluetoothd does it: the link goes down and the GATT objects go with the device.
@dbus.service.method(ADAPTER, in_signature='o', out_signature='')
def RemoveDevice(adapter, path):
    if path not in objects or not path.startswith(adapter.path + '/'):
        raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')
    gatt(path, False)
    root.RemoveObject(path)
    removed(path, DEVICE)


# Powered as btmgmt sets it: powering off ends every client's discovery.
@dbus.service.method(MOCK, in_signature='sb', out_signature='')
def SetPowered(_root, device_name, powered):
    adapter = objects['/org/bluez/' + device_name]
    if not powered:
        for watch in adapter.__dict__.pop('clients', {}).values():
            watch.cancel()
        update(adapter.path, ADAPTER, {'Discovering': dbus.Boolean(False, variant_level=1)})
    update(adapter.path, ADAPTER, {'Powered': dbus.Boolean(powered, variant_level=1)})


# AddAdapter of the template, and our discovery on every adapter it makes.
template_add_adapter = root.methods[MOCK]['AddAdapter'][3]


@dbus.service.method(MOCK, in_signature='ss', out_signature='s')
def AddAdapter(self, device_name, system_name):
    path = template_add_adapter(self, device_name, system_name)
    method(objects[path], ADAPTER, 'StartDiscovery', StartDiscovery)
    method(objects[path], ADAPTER, 'StopDiscovery', StopDiscovery)
    method(objects[path], ADAPTER, 'RemoveDevice', RemoveDevice)
    return path


method(root, MOCK, 'AddAdapter', AddAdapter)
method(root, MOCK, 'Disconnects', Disconnects)
method(root, MOCK, 'SetPowered', SetPowered)
method(root, MOCK, 'Settled', Settled)
method(root, MOCK, 'Delaying', Delaying)
AddAdapter(root, 'hci0', 'pandrel')
if options.known:
    add_q5('/org/bluez/hci0', None)

libglib = ctypes.cdll.LoadLibrary('libglib-2.0.so.0')
while running:
    libglib.g_main_context_iteration(None, True)
