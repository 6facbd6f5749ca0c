#pragma once

// GetAdaptersAddresses, shared by the Windows backends of the address table and the local
// networks.
#include <winsock2.h>
// (after Winsock, whose types it needs)
#include <iphlpapi.h>

#include <memory>

namespace tw {

struct AdapterList {
  std::unique_ptr<unsigned char[]> storage;
  IP_ADAPTER_ADDRESSES* first = nullptr;
};

// Every adapter with its IPv4 unicast addresses; `first` null when they cannot be read.
inline AdapterList adapterAddresses() {
  AdapterList list;
  ULONG size = 16 * 1024;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the two calls: a few tries, each with the size last asked for.
  for (int attempt = 0; attempt < 4; ++attempt) {
    list.storage = std::make_unique<unsigned char[]>(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.storage.get());
    ULONG result = ::GetAdaptersAddresses(AF_INET, flags, nullptr, first, &size);
    if (result == ERROR_SUCCESS) {
      list.first = first;
      return list;
    }
    if (result != ERROR_BUFFER_OVERFLOW) break;
  }
  list.storage.reset();
  return list;
}

}  // namespace tw
