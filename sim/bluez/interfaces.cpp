/*
 * Describes the D-Bus interfaces of the simulated Bluetooth service as introspection XML, held in
 * constant strings. One covers the object manager, one the objects that the BlueZ daemon offers,
 * and one the objects that an application offers to the daemon. The strings only declare names,
 * signatures and access; the behaviour lives in handlers such as AdapterCall and DeviceCall in
 * sim/adapter.cpp, which must agree with them. Each string is a run of interface elements without
 * the enclosing node element that GDBus expects when it parses introspection data.
 */
#include "sim/bluez/interfaces.h"

namespace pandrel::sim {

// The standard interface through which clients find objects. The type a{oa{sa{sv}}} nests three
// maps: object path to interface name to property name to value. InterfacesAdded carries the inner
// two levels for one object, while InterfacesRemoved needs only the interface names.
const char* const kObjectManagerXml = R"XML(
 <interface name="org.freedesktop.DBus.ObjectManager">
  <method name="GetManagedObjects"><arg name="objects" type="a{oa{sa{sv}}}" direction="out"/></method>
  <signal name="InterfacesAdded"><arg name="object" type="o"/><arg name="interfaces" type="a{sa{sv}}"/></signal>
  <signal name="InterfacesRemoved"><arg name="object" type="o"/><arg name="interfaces" type="as"/></signal>
 </interface>
)XML";

// The daemon's side, as clients see it. Signatures must match what the handlers unpack:
// RemoveDevice takes an o, which AdapterCall reads as "(&o)", and RSSI is an n, set with
// g_variant_new_int16. Properties marked readwrite need a branch in the setter, as Alias, Trusted
// and Blocked have for a device. A declared method may still be refused: ConnectProfile ends in
// DeviceCall's NotSupported answer. A declared property may also be absent from an object, like
// Name on a nameless device. In AcquireWrite and AcquireNotify, h is a file descriptor handle and
// q the 16-bit MTU.
const char* const kBluezObjectsXml = R"XML(
 <interface name="org.bluez.AgentManager1">
  <method name="RegisterAgent"><arg name="agent" type="o" direction="in"/><arg name="capability" type="s" direction="in"/></method>
  <method name="UnregisterAgent"><arg name="agent" type="o" direction="in"/></method>
  <method name="RequestDefaultAgent"><arg name="agent" type="o" direction="in"/></method>
 </interface>
 <interface name="org.bluez.Adapter1">
  <method name="StartDiscovery"/>
  <method name="SetDiscoveryFilter"><arg name="properties" type="a{sv}" direction="in"/></method>
  <method name="StopDiscovery"/>
  <method name="RemoveDevice"><arg name="device" type="o" direction="in"/></method>
  <method name="GetDiscoveryFilters"><arg name="filters" type="as" direction="out"/></method>
  <property name="Address" type="s" access="read"/>
  <property name="AddressType" type="s" access="read"/>
  <property name="Name" type="s" access="read"/>
  <property name="Alias" type="s" access="readwrite"/>
  <property name="Class" type="u" access="read"/>
  <property name="Powered" type="b" access="readwrite"/>
  <property name="Discoverable" type="b" access="readwrite"/>
  <property name="DiscoverableTimeout" type="u" access="readwrite"/>
  <property name="Pairable" type="b" access="readwrite"/>
  <property name="PairableTimeout" type="u" access="readwrite"/>
  <property name="Discovering" type="b" access="read"/>
  <property name="UUIDs" type="as" access="read"/>
  <property name="Modalias" type="s" access="read"/>
  <property name="Roles" type="as" access="read"/>
 </interface>
 <interface name="org.bluez.Device1">
  <method name="Disconnect"/>
  <method name="Connect"/>
  <method name="ConnectProfile"><arg name="UUID" type="s" direction="in"/></method>
  <method name="DisconnectProfile"><arg name="UUID" type="s" direction="in"/></method>
  <method name="Pair"/>
  <method name="CancelPairing"/>
  <property name="Address" type="s" access="read"/>
  <property name="AddressType" type="s" access="read"/>
  <property name="Name" type="s" access="read"/>
  <property name="Alias" type="s" access="readwrite"/>
  <property name="Paired" type="b" access="read"/>
  <property name="Bonded" type="b" access="read"/>
  <property name="Trusted" type="b" access="readwrite"/>
  <property name="Blocked" type="b" access="readwrite"/>
  <property name="LegacyPairing" type="b" access="read"/>
  <property name="RSSI" type="n" access="read"/>
  <property name="Connected" type="b" access="read"/>
  <property name="UUIDs" type="as" access="read"/>
  <property name="Adapter" type="o" access="read"/>
  <property name="ServicesResolved" type="b" access="read"/>
 </interface>
 <interface name="org.bluez.Battery1">
  <property name="Percentage" type="y" access="read"/>
  <property name="Source" type="s" access="read"/>
 </interface>
 <interface name="org.bluez.GattService1">
  <property name="UUID" type="s" access="read"/>
  <property name="Device" type="o" access="read"/>
  <property name="Primary" type="b" access="read"/>
  <property name="Includes" type="ao" access="read"/>
 </interface>
 <interface name="org.bluez.GattCharacteristic1">
  <method name="ReadValue"><arg name="options" type="a{sv}" direction="in"/><arg name="value" type="ay" direction="out"/></method>
  <method name="WriteValue"><arg name="value" type="ay" direction="in"/><arg name="options" type="a{sv}" direction="in"/></method>
  <method name="AcquireWrite"><arg name="options" type="a{sv}" direction="in"/><arg name="fd" type="h" direction="out"/><arg name="mtu" type="q" direction="out"/></method>
  <method name="AcquireNotify"><arg name="options" type="a{sv}" direction="in"/><arg name="fd" type="h" direction="out"/><arg name="mtu" type="q" direction="out"/></method>
  <method name="StartNotify"/>
  <method name="StopNotify"/>
  <property name="UUID" type="s" access="read"/>
  <property name="Service" type="o" access="read"/>
  <property name="Value" type="ay" access="read"/>
  <property name="Notifying" type="b" access="read"/>
  <property name="Flags" type="as" access="read"/>
  <property name="WriteAcquired" type="b" access="read"/>
  <property name="NotifyAcquired" type="b" access="read"/>
  <property name="MTU" type="q" access="read"/>
 </interface>
 <interface name="org.bluez.GattDescriptor1">
  <method name="ReadValue"><arg name="options" type="a{sv}" direction="in"/><arg name="value" type="ay" direction="out"/></method>
  <method name="WriteValue"><arg name="value" type="ay" direction="in"/><arg name="options" type="a{sv}" direction="in"/></method>
  <property name="UUID" type="s" access="read"/>
  <property name="Characteristic" type="o" access="read"/>
  <property name="Value" type="ay" access="read"/>
 </interface>
)XML";

// The reverse direction: in BlueZ an application exports these objects and the daemon calls them.
// GattService1 and GattCharacteristic1 appear in kBluezObjectsXml too, but with other members, so
// the two strings cannot be merged. Here the service has no Device or Includes, and the
// characteristic has no AcquireWrite, AcquireNotify or MTU. All properties are read-only to the
// daemon. Release is marked NoReply, so its caller does not expect an answer and must not wait for
// one.
const char* const kApplicationXml = R"XML(
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Primary" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
    <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="Notifying" type="b" access="read"/>
    <property name="Value" type="ay" access="read"/>
  </interface>
  <interface name="org.bluez.LEAdvertisement1">
    <method name="Release"><annotation name="org.freedesktop.DBus.Method.NoReply" value="true"/></method>
    <property name="Type" type="s" access="read"/>
    <property name="ServiceUUIDs" type="as" access="read"/>
    <property name="LocalName" type="s" access="read"/>
    <property name="Discoverable" type="b" access="read"/>
  </interface>
)XML";

}  // namespace pandrel::sim
