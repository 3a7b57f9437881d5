// The DNS-SD advertisement of the shared scanners (see escl_dnssd.h).
#include "scanning/escl_dnssd.h"

#include "diagnostics/log.h"
#include "service/dnssd/dnssd_registration.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>

namespace {

int setValue(TXTRecordRef *txt, const char *key, const std::string &value)
{
  // A TXT entry is "key=value" behind one length byte, so it holds at most 255 bytes: key "note"
  // (4) plus '=' plus 251 bytes of value makes 256, and the entry is left out.
  if (value.size() + strlen(key) + 1 > 255)
  {
    log_write(M_ERROR_LEVEL, "Scanner TXT key %s left out: its value is too long\n", key);
    return 0;
  }
  // Returns 1 when the value was set and 0 otherwise; escl_create_txt combines these results with
  // &=.
  return TXTRecordSetValue(txt, key, uint8_t(value.size()), value.data()) == kDNSServiceErr_NoError;
}

// Called from DNSServiceProcessResult on the replies thread while m_lock is held; it only logs the
// outcome.
void DNSSD_API registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                          const char *name, const char *regtype, const char *, void *)
{
  if (error != kDNSServiceErr_NoError)
    log_write(M_ERROR_LEVEL, "DNSServiceRegister for %s failed with error %d.\n",
              regtype ? regtype : "", int(error));
  else
    log_write(M_INF_LEVEL, "Scanner advertised as \"%s\" (%s)\n", name ? name : "",
              regtype ? regtype : "");
}

// Registers one service under the first name the daemon accepts; none on failure.
DNSServiceRef registerService(const std::string &name, const char *type, unsigned port,
                              TXTRecordRef *txt)
{
  // Each attempt asks dnssd_instance_name for the name of that attempt number. Only a name
  // conflict moves on to the next name; any other error ends the search.
  for (int attempt = 1; attempt <= DNSSD_NAME_ATTEMPTS; attempt++)
  {
    std::string instance = dnssd_instance_name(name.c_str(), attempt);
    DNSServiceRef ref = nullptr;
    // Interface 0 and null domain and host register on all interfaces under the default domain and
    // host. The port goes in network byte order. The registration lasts until its reference is
    // deallocated.
    DNSServiceErrorType error = DNSServiceRegister(
        &ref, 0, 0, instance.c_str(), type, nullptr, nullptr, htons(uint16_t(port)),
        TXTRecordGetLength(txt), TXTRecordGetBytesPtr(txt), registered, nullptr);
    if (error == kDNSServiceErr_NoError)
      return ref;
    if (error != kDNSServiceErr_NameConflict)
    {
      log_write(M_ERROR_LEVEL, "Unable to register \"%s.%s\": %d\n", instance.c_str(), type,
                int(error));
      return nullptr;
    }
  }
  return nullptr;
}

} // namespace

int escl_create_txt(TXTRecordRef *txt, const PublishedScanner &scanner, const std::string &base,
                    const std::string &note)
{
  // With a null buffer the TXT library allocates its own storage, so every record must go through
  // TXTRecordDeallocate.
  TXTRecordCreate(txt, 512, nullptr);
  const ScannerCaps &caps = scanner.caps;
  std::string cs, is;
  if (caps.colour)
    cs = "color";
  // A scanner with colour and grey gives "color,grayscale"; one with neither gives an empty value.
  if (caps.grey)
    cs += cs.empty() ? "grayscale" : ",grayscale";
  if (caps.platen)
    is = "platen";
  if (caps.feeder)
    is += is.empty() ? "adf" : ",adf";
  std::string pdl;
  for (const char *format : ESCL_FORMATS)
    pdl += (pdl.empty() ? "" : ",") + std::string(format);
  int ok = 1;
  ok &= setValue(txt, "txtvers", "1");
  ok &= setValue(txt, "vers", ESCL_VERSION);
  ok &= setValue(txt, "rs", scanner.resource);
  // 200 characters plus "ty=" stays well inside the 255-byte entry limit.
  ok &= setValue(txt, "ty", scanner.scanner.name.substr(0, 200));
  ok &= setValue(txt, "uuid", scanner.scanner.uuid);
  ok &= setValue(txt, "pdl", pdl);
  ok &= setValue(txt, "cs", cs);
  ok &= setValue(txt, "is", is);
  ok &= setValue(txt, "duplex", caps.duplex ? "T" : "F");
  ok &= setValue(txt, "representation", base + "/icon.png");
  ok &= setValue(txt, "adminurl", base + "/");
  ok &= setValue(txt, "note", note);
  return ok;
}

EsclAdvertiser::~EsclAdvertiser()
{
  // Registrations are withdrawn first. The replies thread sees m_stop within one
  // ESCL_DNSSD_POLL_MS wait and is then joined.
  withdraw();
  m_stop = true;
  if (m_thread.joinable())
    m_thread.join();
}

int EsclAdvertiser::advertise(const std::vector<PublishedScanner> &scanners, unsigned port,
                              bool tls, const std::string &hostName)
{
  std::string host = mdns_host_name(hostName.c_str());
  if (!host.empty() && host.back() == '.')
    host.pop_back();
  std::string base =
      "http://" + (host.empty() ? std::string("localhost") : host) + ":" + std::to_string(port);
  std::string note = "Velmora on " + hostName.substr(0, hostName.find('.')) + "'s PC";
  int count = 0;
  // The lock is held for the whole replacement, so the replies thread never polls sockets that are
  // being deallocated.
  std::lock_guard<std::mutex> lock(m_lock);
  withdrawLocked();
  for (const PublishedScanner &scanner : scanners)
  {
    TXTRecordRef txt;
    escl_create_txt(&txt, scanner, base, note);
    DNSServiceRef plain = registerService(scanner.scanner.name, "_uscan._tcp", port, &txt);
    // The secure type is registered only after the plain one succeeded, and count counts scanners
    // with a plain registration. Both types share one TXT record.
    if (plain)
    {
      m_refs.push_back(plain);
      count++;
      if (tls)
        if (DNSServiceRef secure =
                registerService(scanner.scanner.name, "_uscans._tcp", port, &txt))
          m_refs.push_back(secure);
    }
    TXTRecordDeallocate(&txt);
  }
  // The generation bump tells the replies thread that its socket list is out of date. The thread
  // is started only once.
  m_generation++;
  if (!m_thread.joinable())
    m_thread = std::thread([this] { replies(); });
  return count;
}

void EsclAdvertiser::withdraw()
{
  std::lock_guard<std::mutex> lock(m_lock);
  withdrawLocked();
}

// Callers must hold m_lock.
void EsclAdvertiser::withdrawLocked()
{
  for (DNSServiceRef ref : m_refs)
    DNSServiceRefDeallocate(ref);
  m_refs.clear();
  m_generation++;
}

void EsclAdvertiser::replies()
{
  while (!m_stop)
  {
    // The sockets are copied under the lock and polled without it, so advertise and withdraw are
    // not blocked for the poll's timeout.
    std::vector<pollfd> fds;
    unsigned generation;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      generation = m_generation;
      for (DNSServiceRef ref : m_refs)
        fds.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
    }
    if (fds.empty())
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(ESCL_DNSSD_POLL_MS));
      continue;
    }
    // The timeout makes the loop check m_stop again at least every ESCL_DNSSD_POLL_MS.
    if (poll(fds.data(), fds.size(), ESCL_DNSSD_POLL_MS) <= 0)
      continue;
    bool broken = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Registrations replaced meanwhile may have handed their sockets' numbers on.
      if (generation != m_generation)
        continue;
      for (size_t i = 0; i < fds.size(); i++)
      {
        if (fds[i].revents & POLLIN)
          DNSServiceProcessResult(m_refs[i]);
        broken = broken || (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL));
      }
    }
    // A daemon that went away leaves its sockets readable for good: don't spin on them.
    if (broken)
      std::this_thread::sleep_for(std::chrono::milliseconds(ESCL_DNSSD_POLL_MS));
  }
}
