// A configuration profile for iPhone, iPad and Mac (".mobileconfig": an XML property list)
// that adds the shared printers to the device's printer list by address, so that the device
// prints to them from networks that the printers' multicast advertisement does not reach.
// The profile (PayloadType "Configuration") holds one payload of type "com.apple.airprint"
// whose "AirPrint" array lists each printer: IPAddress, ResourcePath, Port and ForceTLS
// (true: the service takes TLS on its port).
//
// Identifiers and UUIDs derive from the seed alone (UUIDs as name-based version 5 UUIDs in
// AIRPRINT_PROFILE_NAMESPACE), so every profile written for one machine carries the same
// ones and installing a newer profile replaces the older.
//
// Owns nothing; pure; any thread.
#ifndef VELMORA_SERVICE_AIRPRINT_PROFILE_H
#define VELMORA_SERVICE_AIRPRINT_PROFILE_H

#include <string>
#include <string_view>
#include <vector>

// The namespace of the profile's UUIDs (a random UUID of Velmora's own; never change it, or
// installed profiles are no longer replaced).
constexpr unsigned char AIRPRINT_PROFILE_NAMESPACE[16] = {
    0x3d, 0x92, 0xdc, 0x68, 0x81, 0xb2, 0x40, 0xee, 0x99, 0x10, 0x9a, 0x74, 0x8a, 0x22, 0xe6, 0xde};

// The beginning of every PayloadIdentifier (Velmora's reverse-DNS name).
constexpr const char AIRPRINT_PROFILE_IDENTIFIER[] = "org.velmora.Velmora.airprint";

struct airprint_profile_request
{
  std::string seed;    // names the machine (its host name): identifiers and UUIDs
  std::string address; // where devices reach the printers: an IP address or a host name
  int port = 0;        // the service's port
  std::vector<std::string> resource_paths; // one a printer, without a leading "/"
};

// The profile's text (UTF-8). Every string is XML-escaped; bytes that are not UTF-8 and
// characters XML 1.0 does not allow become U+FFFD. Empty when the UUIDs can't be computed (no
// SHA-1 in the CUPS library).
std::string airprint_profile(const airprint_profile_request &request);

// The name-based UUID (RFC 4122 version 5, SHA-1) of name in namespace_id, in upper case
// ("8F1C...-..."); empty when SHA-1 is not available.
std::string uuid_v5(const unsigned char namespace_id[16], std::string_view name);

// text as XML character data or attribute value: "&", "<", ">", '"' and "'" as entities;
// invalid UTF-8 and characters XML 1.0 does not allow as U+FFFD.
std::string xml_escape(std::string_view text);

#endif
