// Keeping the printers' DNS-SD records in a unicast DNS zone by themselves: RFC 2136 dynamic
// updates signed with a TSIG key (RFC 8945) sent to the zone's primary server, which BIND,
// Knot and PowerDNS accept. The records are those that dnssd_zone_text writes for
// export-zone (browse domain PTRs, service and subtype PTRs, SRV, TXT, the host's A and
// AAAA), with a short TTL; messages are made, signed and checked with ldns.
//
// A dns_updater owns one thread that sends the updates, so that a slow, refusing or dead
// server never holds up the service: the owner hands it what should be registered
// (dns_updater_set_request, never blocks) and reads its state (dns_updater_status). The
// thread adds what is new, replaces what changed, deletes what went, sends everything again
// every refresh interval (before the TTL runs out, and in case the zone lost it), checks the
// machine's addresses now and then, and retries a failed exchange with doubling waits.
// dns_updater_stop withdraws every record it added (a bounded number of exchanges, each
// bounded by the exchange timeout) and ends the thread.
//
// Whose records are whose: the SRV record of a printer names this machine's host (a name
// inside the zone) and the service's port. Before the thread writes a printer's records it
// reads the SRV record of that name from the server; the name is taken when it has no SRV,
// or kept when its SRV names this host and port (a record left by an earlier run) or is the
// one this updater wrote. Every update then carries that state as its prerequisite (RFC 2136
// section 2.4: "no SRV here", or "the SRV RRset is exactly this"), so a name another machine
// took in between is never overwritten: the server refuses the update, and the printer
// takes its next name ("Name (2)", as after a multicast name conflict) until one is free or
// DNSSD_NAME_ATTEMPTS are used up (then it is reported as a name conflict). The shared records (the
// service and subtype PTRs, the browse domain records) are added and deleted one record at a time,
// never as whole RRsets; the browse domain records go at the end only while no _ipp/_ipps PTR is
// left (again a prerequisite), since other machines' printers may still need them.
//
// Threads: any thread calls the functions; one lock guards the request and the status.
#ifndef VELMORA_SERVICE_DNS_UPDATE_H
#define VELMORA_SERVICE_DNS_UPDATE_H

#include "service/dnssd/dnssd_zone.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The records' TTL in seconds: short, so that clients forget a printer soon after it went.
constexpr unsigned long DNS_UPDATE_TTL = 120;
// Every record is sent again after this many milliseconds: half the TTL.
constexpr int DNS_UPDATE_REFRESH_MS = DNS_UPDATE_TTL * 1000 / 2;
// How often the machine's addresses are compared with those registered.
constexpr int DNS_UPDATE_ADDRESS_CHECK_MS = 30 * 1000;
// Longest wait for one exchange with the server (connection and answer), in seconds.
constexpr int DNS_UPDATE_TIMEOUT_S = 5;
// After a failed exchange the next try comes after DNS_UPDATE_RETRY_FIRST_MS, then after
// doubling waits of at most DNS_UPDATE_RETRY_MAX_MS while the failures go on.
constexpr int DNS_UPDATE_RETRY_FIRST_MS = 2 * 1000;
constexpr int DNS_UPDATE_RETRY_MAX_MS = 5 * 60 * 1000;
// The TSIG fudge (RFC 8945: the allowed difference of the clocks), in seconds.
constexpr int DNS_TSIG_FUDGE_S = 300;
// Largest key file read, in bytes (tsig-keygen writes about 100).
constexpr std::size_t DNS_TSIG_KEY_FILE_MAX = 4096;
// The port of DNS servers.
constexpr int DNS_PORT = 53;

// A TSIG key as tsig-keygen writes it: its name, algorithm and base64 secret.
struct dns_tsig_key
{
  std::string name;      // as written, without a final dot
  std::string algorithm; // "hmac-sha256", "hmac-sha512" or "hmac-sha1"
  std::string secret;    // base64
};

// The key of a key file's text: one `key "NAME" { algorithm ALG; secret "BASE64"; };` clause
// (comments with "#" and "//" allowed). Returns 1, or 0 with the reason in *error.
int dns_tsig_key_parse(const std::string &text, dns_tsig_key *key, std::string *error);

// Reads the key file at path: a regular file of this process's user that no other user may
// read or write (mode 0600 or 0400); anything else is refused, since the key lets whoever
// holds it change the zone. Returns 1, or 0 with the reason in *error.
int dns_tsig_key_read(const std::string &path, dns_tsig_key *key, std::string *error);

// "SERVER" or "SERVER:PORT": an IPv4 address, an IPv6 address ("[::1]:5300" with a port), or
// a host name. Returns 1 with *host and *port (DNS_PORT when none is given), or 0 with the
// reason in *error.
int dns_server_parse(const std::string &text, std::string *host, int *port, std::string *error);

struct dns_update_config
{
  std::string zone; // checked by dns_domain_parse
  std::string server;
  int port = DNS_PORT;
  dns_tsig_key key;
  unsigned long ttl = DNS_UPDATE_TTL;
  int refresh_ms = DNS_UPDATE_REFRESH_MS;
  int address_check_ms = DNS_UPDATE_ADDRESS_CHECK_MS;
  int retry_first_ms = DNS_UPDATE_RETRY_FIRST_MS;
  int retry_max_ms = DNS_UPDATE_RETRY_MAX_MS;
  int timeout_s = DNS_UPDATE_TIMEOUT_S;
};

enum class dns_update_state
{
  waiting,    // nothing sent yet
  registered, // the last exchanges succeeded: the zone holds the records
  failing,    // the last exchange failed; error says why, a retry is due
};

struct dns_update_status
{
  dns_update_state state = dns_update_state::waiting;
  std::string error;                  // the failure while failing ("" once an update succeeds)
  std::string last_error;             // the last failure, kept after later successes
  std::time_t last_failure = 0;       // when it happened (0: never)
  std::vector<std::string> conflicts; // names another host holds, with no next name left
  std::size_t printers = 0;           // printers whose records the zone holds
  std::time_t last_success = 0;       // when the zone last took an update (0: never)
};

struct dns_updater;

// Starts the thread for config (whose zone and key the caller has checked). addresses gives
// the host's addresses (numeric text) when the thread builds the records; it runs on the
// updater's thread and must not block for long or take locks the owner holds while calling
// dns_updater_stop.
dns_updater *dns_updater_start(const dns_update_config &config,
                               std::function<std::vector<std::string>()> addresses);

// What the zone should hold: the printers of request (its domain and TTL are the config's,
// its addresses come from the addresses function). A request without printers withdraws
// every record. Never blocks on the network.
void dns_updater_set_request(dns_updater *updater, const dnssd_zone_request &request);

dns_update_status dns_updater_status(dns_updater *updater);

// Withdraws the records (when the server answers; the first failure ends it and is logged),
// ends the thread and frees the updater. Each exchange takes at most timeout_s: one under way,
// then one per printer and service type, one for the host and one for the browse domain.
void dns_updater_stop(dns_updater *updater);

#endif
