/*
 * Linux half of ReadFirstMac: walks the getifaddrs list, keeps only link-layer (AF_PACKET) entries
 * that are not loopbacks, and lets TakeMacAddress copy the first usable hardware address. When
 * getifaddrs fails, `out` is left as it was.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cstring>

#include "MacAddress.h"

namespace divize {

void ReadFirstMac(std::uint8_t* out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        sockaddr_ll link;
        std::memcpy(&link, entry->ifa_addr, sizeof(link));
        if (TakeMacAddress(link.sll_addr, link.sll_halen, out)) break;
    }
    freeifaddrs(list);
}

}  // namespace divize
