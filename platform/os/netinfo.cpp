/*
 * Reads the machine's network facts straight from the kernel. Both address lists take one
 * getifaddrs snapshot each, walk its linked entries and copy what they keep into plain structs, so
 * nothing points into the list once the owning pointer frees it. IsDeviceBacked asks sysfs by
 * path, and HardwareAddressOf asks the kernel afresh through an ioctl, apart from any list.
 */
#include "os/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace os {

namespace {

// Lets unique_ptr give the whole list back with freeifaddrs on every return path.
struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

IfAddrsList InterfaceList()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return nullptr;
    return IfAddrsList(list);
}

} // namespace

int GetHostName(char* buffer, std::size_t length)
{
    if (::gethostname(buffer, length) == 0)
        return 0;
    return errno;
}

bool IsNameTooLongError(int error)
{
    return error == EFAULT || error == ENAMETOOLONG;
}

std::optional<std::vector<Ipv4InterfaceAddress>> Ipv4InterfaceAddresses()
{
    const IfAddrsList list = InterfaceList();
    if (!list)
        return std::nullopt;
    std::vector<Ipv4InterfaceAddress> addresses;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An entry may carry no address (ifa_addr null), so that test comes before the family
        // test; each address of an interface is an entry of its own.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* inet = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &inet->sin_addr, text, sizeof text) == nullptr)
            continue;
        addresses.push_back({entry->ifa_name, text});
    }
    return addresses;
}

std::optional<std::vector<NetworkAdapter>> NetworkAdapters()
{
    const IfAddrsList list = InterfaceList();
    if (!list)
        return std::nullopt;
    std::vector<NetworkAdapter> adapters;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // AF_PACKET entries carry the link-layer address of each interface.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // A zero address length means the interface has no hardware address to report.
        if (link->sll_halen == 0)
            continue;
        // The copy never runs past the eight-byte sll_addr array, even if sll_halen claims more.
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        adapters.push_back({link->sll_ifindex, entry->ifa_name, link->sll_hatype,
                            std::vector<unsigned char>(link->sll_addr, link->sll_addr + length)});
    }
    return adapters;
}

bool IsDeviceBacked(const std::string& interfaceName, const std::string& sysfsRoot)
{
    // "eth0:1" becomes "eth0", which forms /sys/class/net/eth0/device; the checks keep the name a
    // single path component under class/net.
    const std::string name = interfaceName.substr(0, interfaceName.find(':'));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    struct stat info {};
    return ::stat((sysfsRoot + "/class/net/" + name + "/device").c_str(), &info) == 0;
}

std::optional<AdapterHardwareAddress> HardwareAddressOf(int index)
{
    ifreq request{};
    if (index <= 0 || if_indextoname(static_cast<unsigned>(index), request.ifr_name) == nullptr)
        return std::nullopt;
    // The socket only serves as a handle for the ioctl and is closed before its result is looked
    // at.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return std::nullopt;
    const int result = ::ioctl(sock, SIOCGIFHWADDR, &request);
    ::close(sock);
    if (result != 0)
        return std::nullopt;
    AdapterHardwareAddress answer;
    answer.linkType = static_cast<unsigned short>(request.ifr_hwaddr.sa_family);
    // Exactly six bytes are copied, whatever the address length of the link type.
    std::memcpy(answer.address.data(), request.ifr_hwaddr.sa_data, answer.address.size());
    return answer;
}

} // namespace os
