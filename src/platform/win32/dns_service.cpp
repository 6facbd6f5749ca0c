// DNS-SD through the system's own registration (Windows 10 1809 and later), looked up when the
// program runs: linked at load time, a system without it would refuse to start the program.
#include <windows.h>
// (after windows.h, whose types it needs)
#include <windns.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/debug_log.h"
#include "platform/dns_service.h"
#include "platform/sockets.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

// The library's "unknown" error, as the dns_sd.h interface numbers it.
constexpr int32_t kUnavailable = -65537;
// What DnsServiceRegister returns for a request it has taken (winerror.h's DNS_REQUEST_PENDING,
// which mingw's headers lack).
constexpr DWORD kRequestPending = 9506;

using ConstructInstance = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS,
                                                         WORD, WORD, WORD, DWORD, PCWSTR*, PCWSTR*);
using FreeInstance = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
using Register = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);

struct Calls {
  ConstructInstance construct = nullptr;
  FreeInstance free = nullptr;
  Register add = nullptr;
  Register remove = nullptr;
  bool present() const { return construct && free && add && remove; }
};

template <typename F>
F lookUp(HMODULE library, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

Calls findCalls() {
  Calls calls;
  HMODULE library = ::LoadLibraryW(L"dnsapi.dll");
  if (library == nullptr) return calls;
  calls.construct = lookUp<ConstructInstance>(library, "DnsServiceConstructInstance");
  calls.free = lookUp<FreeInstance>(library, "DnsServiceFreeInstance");
  calls.add = lookUp<Register>(library, "DnsServiceRegister");
  calls.remove = lookUp<Register>(library, "DnsServiceDeRegister");
  return calls;
}

// The system frees nothing of ours: the instance it hands back with the result is its own copy.
void WINAPI onRegistered(DWORD /*status*/, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  auto* free = reinterpret_cast<FreeInstance>(context);
  if (instance != nullptr && free != nullptr) free(instance);
}

class Win32Registration : public DnsRegistration {
 public:
  Win32Registration(const Calls& calls, PDNS_SERVICE_INSTANCE instance)
      : calls_(calls), instance_(instance) {
    request_.Version = DNS_QUERY_REQUEST_VERSION1;
    request_.InterfaceIndex = 0;
    request_.pServiceInstance = instance_;
    request_.pRegisterCompletionCallback = onRegistered;
    request_.pQueryContext = reinterpret_cast<PVOID>(calls_.free);
    request_.hCredentials = nullptr;
    request_.unicastEnabled = FALSE;
  }
  ~Win32Registration() override {
    if (registered_) (void)calls_.remove(&request_, nullptr);
    calls_.free(instance_);
  }
  Win32Registration(const Win32Registration&) = delete;
  Win32Registration& operator=(const Win32Registration&) = delete;

  DWORD start() {
    DWORD result = calls_.add(&request_, nullptr);
    registered_ = result == kRequestPending;
    return result;
  }

 private:
  Calls calls_;
  PDNS_SERVICE_INSTANCE instance_;
  DNS_SERVICE_REGISTER_REQUEST request_{};
  bool registered_ = false;
};

class Win32DnsService : public DnsService {
 public:
  int32_t registerService(DnsServiceRef& ref, const char* name, const char* type,
                          const char* domain, const char* host, uint16_t port, uint16_t txtLength,
                          const void* txt) override {
    if (!calls_.present()) {
      debugOutput("DNS-SD: the system has no service registration (DnsServiceRegister)\n");
      return kUnavailable;
    }
    const std::string zone = domain == nullptr || domain[0] == '\0' ? "local" : domain;
    const std::wstring instanceName = widened(std::string(name) + "." + type + "." + zone);
    std::wstring hostName;
    if (host != nullptr && host[0] != '\0') {
      hostName = widened(host);
    } else {
      char own[256];
      hostName =
          widened(std::string(localHostName(own, sizeof(own)) ? own : "localhost") + "." + zone);
    }
    // The TXT record's length-prefixed "key=value" entries as the two lists the system takes.
    std::vector<std::wstring> keys, values;
    const auto* bytes = static_cast<const unsigned char*>(txt);
    for (size_t at = 0; bytes != nullptr && at < txtLength;) {
      const size_t length = bytes[at++];
      std::string entry(reinterpret_cast<const char*>(bytes + at),
                        std::min<size_t>(length, txtLength - at));
      at += length;
      const size_t equals = entry.find('=');
      keys.push_back(widened(entry.substr(0, equals)));
      values.push_back(equals == std::string::npos ? std::wstring()
                                                   : widened(entry.substr(equals + 1)));
    }
    std::vector<PCWSTR> keyList, valueList;
    for (size_t i = 0; i < keys.size(); ++i) {
      keyList.push_back(keys[i].c_str());
      valueList.push_back(values[i].c_str());
    }
    PDNS_SERVICE_INSTANCE instance = calls_.construct(
        instanceName.c_str(), hostName.c_str(), nullptr, nullptr, networkToHost16(port), 0, 0,
        static_cast<DWORD>(keyList.size()), keyList.data(), valueList.data());
    if (instance == nullptr) return kUnavailable;
    auto registration = std::make_unique<Win32Registration>(calls_, instance);
    DWORD result = registration->start();
    if (result != kRequestPending) {
      debugPrintf("DNS-SD: registration refused, error %lu\n", result);
      return static_cast<int32_t>(result);
    }
    ref = std::move(registration);
    return 0;
  }

 private:
  Calls calls_ = findCalls();
};

}  // namespace

std::unique_ptr<DnsService> makeDnsService() {
  return std::make_unique<Win32DnsService>();
}

}  // namespace tw
