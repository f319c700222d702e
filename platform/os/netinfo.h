#pragma once

// The machine's network facts as the kernel reports them: the host name, the IPv4 addresses of
// its interfaces and its network adapters with link type and hardware address. Everything is
// asked of the calling thread's network namespace at each call.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Link type that the kernel reports for Ethernet adapters (ARPHRD_ETHER).
inline constexpr unsigned short LinkTypeEthernet = 1;

// The host name into buffer (length bytes, zero-terminated when it fits). 0 on success,
// otherwise the errno value of the failed call.
int GetHostName(char* buffer, std::size_t length);

// True for the errors of GetHostName that mean the buffer was too small for the name.
bool IsNameTooLongError(int error);

struct Ipv4InterfaceAddress {
    std::string interfaceName;
    std::string address;  // dotted decimal
};

// IPv4 addresses of all network interfaces except loopback interfaces, in the kernel's order
// (interface by interface, each interface's addresses in the order they were added).
// Empty optional when the kernel cannot be asked.
std::optional<std::vector<Ipv4InterfaceAddress>> Ipv4InterfaceAddresses();

struct NetworkAdapter {
    int index = 0;  // interface index
    std::string name;
    unsigned short linkType = 0;  // ARPHRD_*
    std::vector<unsigned char> hardwareAddress;
};

// Network adapters that carry a hardware address, loopback excluded, in the kernel's order.
// Empty optional when the kernel cannot be asked.
std::optional<std::vector<NetworkAdapter>> NetworkAdapters();

// Where the kernel's sysfs is mounted.
inline constexpr const char* SysfsRoot = "/sys";

// True when a device stands behind the interface (a network card, a USB or wireless adapter):
// <sysfsRoot>/class/net/<name>/device exists. Bridges, tunnels, veth pairs, ifb and dummy
// interfaces have none. An address label ("eth0:1") names its interface before the colon.
// sysfs shows the interfaces of the network namespace it was mounted in.
bool IsDeviceBacked(const std::string& interfaceName, const std::string& sysfsRoot = SysfsRoot);

struct AdapterHardwareAddress {
    unsigned short linkType = 0;  // ARPHRD_*
    std::array<unsigned char, 6> address{};  // the first six bytes, zero-filled when shorter
};

// Asks the kernel afresh for the link type and hardware address of the adapter with this
// interface index. Empty optional when there is no such adapter.
std::optional<AdapterHardwareAddress> HardwareAddressOf(int index);

} // namespace os
