// BlueZ's D-Bus interfaces as the sims speak them: the names, and their introspection data for
// g_dbus_node_info_new_for_xml. pandrel-sim plays bluetoothd (it exports what bluetoothd exports);
// pandrel-sim-peripheral plays an application that bluetoothd calls (a GATT service, an
// advertisement).
#pragma once

namespace pandrel::sim {

inline constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";

// <interface> elements, to be put inside one <node>.
// The ObjectManager at the root of either side's tree.
extern const char* const kObjectManagerXml;
// What bluetoothd 5.66 exports (the parts clients use): AgentManager1, Adapter1, Device1, Battery1,
// GattService1, GattCharacteristic1, GattDescriptor1.
extern const char* const kBluezObjectsXml;
// What an application exports for bluetoothd: GattService1, GattCharacteristic1, LEAdvertisement1.
extern const char* const kApplicationXml;

}  // namespace pandrel::sim
