// The DNS-SD advertisement of the shared scanners: each as "_uscan._tcp" on the service's
// port (and "_uscans._tcp" when the service speaks TLS), with the TXT keys eSCL clients read
// before they ask the scanner anything.
//
// Owns the registrations (one DNSServiceRef each) and a thread that feeds the daemon's
// replies to them. Threads: advertise and withdraw from any one thread at a time (the host's
// service thread or command thread); m_lock guards the registrations, and the reply thread
// holds it while it processes replies.
#ifndef VELMORA_SCANNING_ESCL_DNSSD_H
#define VELMORA_SCANNING_ESCL_DNSSD_H

#include "scanning/escl_scanners.h"

#include <dns_sd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How often the reply thread looks for replies and for its stop flag, in milliseconds.
constexpr int ESCL_DNSSD_POLL_MS = 250;

// Fills *txt (created here; the caller deallocates it) with the scanner's keys in this order:
// txtvers, vers, rs, ty, uuid, pdl, cs, is, duplex, representation, adminurl, note. base is
// "http://host:port" for the icon and the administration page. 1 when every key fit.
int escl_create_txt(TXTRecordRef *txt, const PublishedScanner &scanner, const std::string &base,
                    const std::string &note);

class EsclAdvertiser
{
public:
  EsclAdvertiser() = default;
  ~EsclAdvertiser();
  EsclAdvertiser(const EsclAdvertiser &) = delete;
  EsclAdvertiser &operator=(const EsclAdvertiser &) = delete;

  // Advertises the scanners on port (also over TLS when tls), replacing what was advertised.
  // hostName is this machine's host name. Returns how many were registered.
  int advertise(const std::vector<PublishedScanner> &scanners, unsigned port, bool tls,
                const std::string &hostName);
  // Withdraws every advertisement.
  void withdraw();

private:
  void withdrawLocked();
  void replies();

  std::mutex m_lock;
  std::vector<DNSServiceRef> m_refs;
  unsigned m_generation = 0; // changes whenever m_refs does
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

#endif
