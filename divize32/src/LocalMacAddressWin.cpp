// Queue32LocalMACAddr on Windows: the first adapter that is not a loopback
// and has a non-zero hardware address.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "MacAddress.h"

namespace divize {

void ReadFirstMac(std::uint8_t* out) {
    // Starting size of 16 KiB. On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses writes the size it
    // needs into `size`, so the next attempt resizes to that.
    ULONG size = 16u << 10;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // At most three attempts, since adapters can appear between calls and raise the needed size
    // again; any other result ends the loop at once.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC,
                                      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Any failure, including a third overflow, leaves `out` as it was.
    if (result != NO_ERROR) return;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        // Adapters with an empty, over-long or all-zero address are passed over by TakeMacAddress.
        if (TakeMacAddress(adapter->PhysicalAddress, adapter->PhysicalAddressLength, out)) return;
    }
}

}  // namespace divize
