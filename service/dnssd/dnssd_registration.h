// A printer's DNS-SD advertisement: the registration made by register_dnsservice (declared
// in service/ipp_service.h) and the handler of the daemon's replies to it.
//
// Each printer registers with a reference of its own (`ipp_ref`, which is also its connection
// to the daemon; `common_ref` stays none, since the DNS-SD library here has no shared
// connections), and one more for IPP over TLS. A printer advertised on chosen interfaces has
// such registrations on each of them, all under one instance name. The poll loop of
// run_server watches every registration's socket and processes its replies with the
// printer's dnssd_lock held; removal deallocates the references, which withdraws the service.
// The loss of the daemon on any of them ends all of them, and all are made again.
//
// Threads: register_dnsservice runs on any host thread and builds the whole record before it
// is listed; dnssd_callback runs on the poll loop's thread (dnssd_lock held) and takes only
// the printer's rwlock, to replace `dnssd_name`.
#ifndef VELMORA_SERVICE_DNSSD_REGISTRATION_H
#define VELMORA_SERVICE_DNSSD_REGISTRATION_H

#include <dns_sd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Longest service instance name in bytes (one DNS label); the daemon refuses longer ones.
constexpr std::size_t DNSSD_NAME_MAX = 63;

// How many instance names a registration tries before it gives up: the name itself, then
// "<name> (2)" up to "<name> (DNSSD_NAME_ATTEMPTS)" while the daemon reports the name as taken.
constexpr int DNSSD_NAME_ATTEMPTS = 100;

// When the daemon goes away (it stopped or restarted), its library reports the loss on the
// registration's socket; the registration is dead then, and the printer is advertised again
// with a new one, first after DNSSD_READVERTISE_FIRST_MS, then at doubling intervals of at
// most DNSSD_READVERTISE_MAX_MS for as long as the daemon does not answer.
constexpr int DNSSD_READVERTISE_FIRST_MS = 250;
constexpr int DNSSD_READVERTISE_MAX_MS = 5000;

// The instance name of registration attempt n (1 = first): the printer name made valid UTF-8
// and cut on a character boundary so that, with " (n)" appended from attempt 2 on, it fits
// into DNSSD_NAME_MAX bytes. NULL counts as "".
std::string dnssd_instance_name(const char *name, int attempt);

// The registration reply handler (context: the dnsservice). An error is logged; the loss of
// the daemon also marks the registration as lost (`dnssd_lost`, for
// dnssd_end_lost_registration_locked); a name that differs from `dnssd_name` (ASCII case
// ignored) becomes the new `dnssd_name`, since the daemon has chosen it after a name conflict.
void DNSSD_API dnssd_callback(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                              const char *name, const char *regtype, const char *domain,
                              void *context);

struct dnsservice;
struct server;

// What a printer's registration may add to register_dnsservice's arguments.
struct printer_options
{
  int require_login = 0; // asks for a login (service/client_login.h)
  // Advertised on these interfaces only, one registration each (none: on all).
  std::vector<uint32_t> interface_indexes;
  // The defaults the owner chose (set_printer_defaults); empty ones keep the built-in value.
  std::string media_default, sides_default, color_mode_default;
};

// The interfaces a printer's registrations are made on, one registration each: its chosen
// ones, or the single 0 (all) when none is chosen.
std::vector<uint32_t> dnssd_registration_interfaces(const std::vector<uint32_t> &chosen);

// The references whose sockets carry a printer's DNS-SD replies, every registration of it
// (none while it is not advertised). The caller holds the printer's dnssd_lock.
std::vector<DNSServiceRef> dnssd_watched_refs_locked(dnsservice *printer);

// The function registrations are made with (DNSServiceRegister unless a test sets another
// that records them); nullptr restores DNSServiceRegister. Set before any registration.
using dnssd_register_function = decltype(&DNSServiceRegister);
void dnssd_set_register_function(dnssd_register_function function);

// register_dnsservice (service/ipp_service.h) with options: a printer that asks for a login
// gets "air=username,password" in its TXT record and "basic" in uri-authentication-supported;
// interface_indexes limits its DNS-SD advertisement to those interfaces.
int register_dnsservice_with(server *server, const char *name, const char *uuid, const char *rp,
                             const char *location, const char *make, const char *model,
                             const char *icon, int color, int duplex, int trays,
                             const char *regtype, const printer_options &options);

// Deallocates the printer's registrations and its connection (when it has one of its own).
// The caller holds the printer's dnssd_lock.
void dnssd_release_refs_locked(dnsservice *printer);

// After the poll loop has processed a printer's replies (dnssd_lock held): a registration
// marked lost is deallocated and its printer scheduled to be advertised again.
void dnssd_end_lost_registration_locked(dnsservice *printer);

// On the poll loop's thread, each round: advertises again every listed printer whose attempt
// is due (server.rwlock read, then each printer's dnssd_lock). Returns the ms until the next
// pending attempt, or -1 when none is pending.
int dnssd_readvertise_due(server *server);

// The mDNS host name for a system host name: its first label + ".local." ("pc.example.com"
// -> "pc.local."), the name the DNS-SD daemon answers for; "" for none or an empty name.
std::string mdns_host_name(const char *hostname);

#endif
