/*
 * Looks up an IPv4 address, in network byte order, in the system's neighbour table and formats its
 * MAC as text. It sends no query itself: an address without a usable entry gives an empty string.
 */
#include "platform/neighbour_table.h"

#include <winsock2.h>
#include <ws2ipdef.h>
// (after Winsock's headers, whose types they need)
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>

namespace tw {

std::string macAddressOf(uint32_t address) {
  MIB_IPNET_TABLE2* table = nullptr;
  if (::GetIpNetTable2(AF_INET, &table) != NO_ERROR) return {};
  std::string mac;
  // A filled mac ends the loop, so the first usable row wins.
  for (ULONG i = 0; i < table->NumEntries && mac.empty(); ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    if (row.Address.Ipv4.sin_addr.s_addr != address || row.PhysicalAddressLength != 6) continue;
    // Resolved now, or earlier and not yet confirmed again.
    if (row.State != NlnsReachable && row.State != NlnsStale && row.State != NlnsDelay &&
        row.State != NlnsProbe && row.State != NlnsPermanent)
      continue;
    const UCHAR* bytes = row.PhysicalAddress;
    // Twelve hex digits, five colons and the terminating null make 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    mac = text;
  }
  ::FreeMibTable(table);
  return mac;
}

}  // namespace tw
