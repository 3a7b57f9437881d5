// The printers' DNS-SD records for a unicast DNS zone (RFC 6763 over ordinary DNS), as text
// in the master file syntax of BIND: what an administrator adds to a zone so that clients on
// other networks, which multicast DNS does not reach, find the printers by browsing that
// domain. Each printer gets, for _ipp._tcp and _ipps._tcp, the service PTR, the _universal
// and _print subtype PTRs, SRV and TXT; the TXT items come from dnssd_txt_items, the builder
// of the multicast record, and the instance names from dnssd_instance_name.
//
// Owns nothing; pure (no lock, no I/O apart from log lines of the TXT builder); any thread.
#ifndef VELMORA_SERVICE_DNSSD_ZONE_H
#define VELMORA_SERVICE_DNSSD_ZONE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The records' TTL in seconds when none is given, and the largest one (RFC 2181: 2^31 - 1).
constexpr unsigned long DNSSD_ZONE_TTL_DEFAULT = 3600;
constexpr unsigned long DNSSD_ZONE_TTL_MAX = 2147483647UL;

// Longest DNS label, and longest name on the wire (its labels with their length bytes and the
// root's), in bytes (RFC 1035).
constexpr std::size_t DNS_LABEL_MAX = 63;
constexpr std::size_t DNS_NAME_MAX = 255;
// Largest DNS message over UDP for a client that does not announce more with EDNS0
// (RFC 1035); a larger answer comes truncated and must be asked again over TCP.
constexpr std::size_t DNS_UDP_PLAIN_MAX = 512;

// The service types each printer is written under, and the subtypes each one gets.
constexpr const char *const DNSSD_ZONE_TYPES[] = {"_ipp._tcp", "_ipps._tcp"};
constexpr const char *const DNSSD_ZONE_SUBTYPES[] = {"_universal", "_print"};

// One shared printer: the values its multicast advertisement is registered with.
struct dnssd_zone_printer
{
  std::string name; // printer name: the TXT "ty" and, made an instance name, its records' owner
  std::string uuid;
  std::string rp; // resource path, without a leading "/"
  std::string location;
  std::string make;
  std::string model;
  int color = 0;
  int duplex = 0;
  int require_login = 0; // asks for a login: its TXT carries air (service/dnssd/dnssd_txt.h)
  // The first dnssd_instance_name attempt its instance name is taken from (a name that
  // another host holds in the zone moves it on, as a multicast name conflict does).
  int first_attempt = 1;
};

struct dnssd_zone_request
{
  std::string domain; // checked by dns_domain_parse
  std::string host;   // the SRV target, absolute, no final dot (dns_host_parse)
  int port = 0;       // the service's port
  std::string pdl;    // the service's formats, as for the multicast record
  unsigned long ttl = DNSSD_ZONE_TTL_DEFAULT;
  std::vector<std::string> addresses; // numeric IPv4 and IPv6 addresses of host
  std::vector<dnssd_zone_printer> printers;
};

// A domain as typed ("print.example.com", a final "." allowed) made into *domain, without the
// final dot and in the case given. Labels must be 1 to DNS_LABEL_MAX letters, digits, "-" or
// "_", and the name must fit DNS_NAME_MAX. Returns 1, or 0 with the reason in *error.
int dns_domain_parse(const std::string &text, std::string *domain, std::string *error);

// Whether text is an IP address or a DNS host name (a domain without "_"): what a device can
// connect to.
bool dns_address_or_host_name(const std::string &text);

// The SRV target for a host as typed: a single label ("pc") is a name inside domain
// ("pc.print.example.com"); a name with dots ("pc.example.net", final "." allowed) stands as
// it is. Labels as for host names: letters, digits and "-". *host is without the final dot.
// Returns 1, or 0 with the reason in *error.
int dns_host_parse(const std::string &text, const std::string &domain, std::string *host,
                   std::string *error);

// One label in master file syntax: ".", "\", '"', "(", ")", ";", "@" and "$" escaped with a
// backslash, bytes below "!" (the space among them) and above "~" as "\DDD" (the form dig
// prints), the rest as they are.
std::string dns_label_text(std::string_view label);

// Bytes as one quoted character-string of master file syntax: '"' and "\" escaped with a
// backslash, control bytes and bytes above "~" as "\DDD"; spaces, commas and the rest kept.
std::string dns_character_string(std::string_view bytes);

// The zone file fragment for request: the browse domain records (b and lb._dns-sd._udp PTR
// to the domain), the service type enumeration, A and AAAA records of the host when it lies
// inside the domain, and each printer's records for every type of DNSSD_ZONE_TYPES (with a
// comment when its TXT answer needs more than DNS_UDP_PLAIN_MAX bytes). Every name is
// absolute. Each printer's instance name is dnssd_instance_name's from its first_attempt on;
// printers whose instance names would be equal (ASCII case ignored, as DNS compares them) get
// the next name dnssd_instance_name offers. Returns 1 with the text in
// *zone, or 0 with the reason in *error (a bad address or TTL, a name longer than
// DNS_NAME_MAX).
int dnssd_zone_text(const dnssd_zone_request &request, std::string *zone, std::string *error);

#endif
