// The printers' DNS-SD records as a zone file fragment.
#include "service/dnssd/dnssd_zone.h"

#include "service/dnssd/dnssd_registration.h"
#include "service/dnssd/dnssd_txt.h"
#include "text/utf8_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace {

// The labels of a dotted name ("a.b" -> {"a", "b"}); empty labels are kept, for the checks.
std::vector<std::string> split_labels(const std::string &name)
{
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;)
  {
    std::size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos)
      return labels;
    start = dot + 1;
  }
}

// Bytes a name takes on the wire: each label with its length byte, then the root's byte.
std::size_t wire_length(const std::vector<std::string> &labels)
{
  std::size_t length = 1;
  for (const std::string &label : labels)
    length += 1 + label.size();
  return length;
}

bool is_ascii_alnum(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Checks a dotted name (no final dot) whose labels may hold letters, digits, "-" and, when
// underscore is set, "_". what names it in the reason.
int check_name(const std::string &name, bool underscore, const char *what, std::string *error)
{
  if (name.empty())
  {
    *error = std::string("no ") + what + " given";
    return 0;
  }
  const std::vector<std::string> labels = split_labels(name);
  for (const std::string &label : labels)
  {
    if (label.empty() || label.size() > DNS_LABEL_MAX)
    {
      *error = std::string("the ") + what + " \"" + name + "\" has a label of " +
               std::to_string(label.size()) + " characters (1 to " + std::to_string(DNS_LABEL_MAX) +
               " allowed)";
      return 0;
    }
    for (unsigned char c : label)
      if (!is_ascii_alnum(c) && c != '-' && !(underscore && c == '_'))
      {
        *error = std::string("the ") + what + " \"" + name + "\" holds \"" +
                 std::string(1, static_cast<char>(c)) + "\"; only letters, digits, \"-\"" +
                 (underscore ? " and \"_\"" : "") + " are allowed";
        return 0;
      }
  }
  if (wire_length(labels) > DNS_NAME_MAX)
  {
    *error = std::string("the ") + what + " \"" + name + "\" is too long";
    return 0;
  }
  return 1;
}

std::string without_final_dot(const std::string &text)
{
  return !text.empty() && text.back() == '.' ? text.substr(0, text.size() - 1) : text;
}

// True when name is domain or a name inside it (ASCII case ignored).
bool inside(const std::string &name, const std::string &domain)
{
  if (name.size() == domain.size())
    return ascii_equal_ignoring_case(name, domain);
  return name.size() > domain.size() && name[name.size() - domain.size() - 1] == '.' &&
         ascii_equal_ignoring_case(std::string_view(name).substr(name.size() - domain.size()),
                                   domain);
}

// An absolute name in master file syntax: the escaped first label (none when empty), then
// the rest (made of plain labels) and the final dot.
std::string absolute(std::string_view first, const std::string &rest)
{
  return (first.empty() ? std::string() : dns_label_text(first) + ".") + rest + ".";
}

// One record line: owner, TTL, class IN, type, data.
std::string record(const std::string &owner, unsigned long ttl, const char *type,
                   const std::string &data)
{
  return owner + "\t" + std::to_string(ttl) + "\tIN\t" + type + "\t" + data + "\n";
}

// A printer name for a comment line: control bytes (a line break would end the comment) as "?".
std::string comment_text(const std::string &name)
{
  std::string text = utf8_repair(name.c_str());
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  return text;
}

// The instance names of the printers in order: each printer's name as the advertisement makes
// it, or the next candidate while an earlier printer has it. False when no candidate is free.
bool instance_names(const std::vector<dnssd_zone_printer> &printers,
                    std::vector<std::string> *names, std::string *error)
{
  for (const dnssd_zone_printer &printer : printers)
  {
    std::string name;
    for (int attempt = std::max(printer.first_attempt, 1);
         attempt <= DNSSD_NAME_ATTEMPTS && name.empty(); attempt++)
    {
      std::string candidate = dnssd_instance_name(printer.name.c_str(), attempt);
      bool taken = false;
      for (const std::string &other : *names)
        taken = taken || ascii_equal_ignoring_case(other, candidate);
      if (!taken)
        name = candidate;
    }
    if (name.empty())
    {
      *error = "no free instance name for the printer \"" + comment_text(printer.name) + "\"";
      return false;
    }
    names->push_back(name);
  }
  return true;
}

} // namespace

int dns_domain_parse(const std::string &text, std::string *domain, std::string *error)
{
  std::string name = without_final_dot(text);
  if (!check_name(name, true, "domain", error))
    return 0;
  *domain = name;
  return 1;
}

bool dns_address_or_host_name(const std::string &text)
{
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1)
    return true;
  std::string name, error;
  return dns_domain_parse(text, &name, &error) == 1 && name.find('_') == std::string::npos;
}

int dns_host_parse(const std::string &text, const std::string &domain, std::string *host,
                   std::string *error)
{
  std::string name = without_final_dot(text);
  if (!check_name(name, false, "host name", error))
    return 0;
  if (text.find('.') == std::string::npos)
    name += "." + domain;
  if (wire_length(split_labels(name)) > DNS_NAME_MAX)
  {
    *error = "the host name \"" + name + "\" is too long";
    return 0;
  }
  *host = name;
  return 1;
}

std::string dns_label_text(std::string_view label)
{
  std::string text;
  for (unsigned char c : label)
  {
    if (c <= ' ' || c > '~')
    {
      char code[5];
      std::snprintf(code, sizeof(code), "\\%03u", c);
      text += code;
    }
    else if (c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == '@' ||
             c == '$')
    {
      text += '\\';
      text += static_cast<char>(c);
    }
    else
      text += static_cast<char>(c);
  }
  return text;
}

std::string dns_character_string(std::string_view bytes)
{
  std::string text = "\"";
  for (unsigned char c : bytes)
  {
    if (c < ' ' || c > '~')
    {
      char code[5];
      std::snprintf(code, sizeof(code), "\\%03u", c);
      text += code;
    }
    else if (c == '"' || c == '\\')
    {
      text += '\\';
      text += static_cast<char>(c);
    }
    else
      text += static_cast<char>(c);
  }
  return text + "\"";
}

int dnssd_zone_text(const dnssd_zone_request &request, std::string *zone, std::string *error)
{
  std::string domain;
  if (!dns_domain_parse(request.domain, &domain, error) ||
      !check_name(request.host, false, "host name", error))
    return 0;
  if (request.ttl > DNSSD_ZONE_TTL_MAX)
  {
    *error = "the TTL " + std::to_string(request.ttl) + " is above " +
             std::to_string(DNSSD_ZONE_TTL_MAX);
    return 0;
  }
  if (request.port < 1 || request.port > 65535)
  {
    *error = "the port " + std::to_string(request.port) + " is not a TCP port";
    return 0;
  }
  const std::string &host = request.host;
  const unsigned long ttl = request.ttl;
  std::vector<std::string> names;
  if (!instance_names(request.printers, &names, error))
    return 0;

  std::string text = "; DNS-SD records (RFC 6763) of the printers Velmora shares, for the zone " +
                     domain + ".\n; Add them to the zone's file (its SOA and NS records stay) " +
                     "and raise the zone's serial.\n\n; Clients browse the domains that these " +
                     "records name.\n";
  text += record(absolute("", "b._dns-sd._udp." + domain), ttl, "PTR", domain + ".");
  text += record(absolute("", "lb._dns-sd._udp." + domain), ttl, "PTR", domain + ".");
  text += "\n; The service types of the domain.\n";
  for (const char *type : DNSSD_ZONE_TYPES)
    text += record(absolute("", "_services._dns-sd._udp." + domain), ttl, "PTR",
                   absolute("", type + ("." + domain)));

  text += "\n; The printers' host.\n";
  if (!inside(host, domain))
    text += "; " + host + " lies outside " + domain + ": its own zone holds its addresses.\n";
  else if (request.addresses.empty())
    text += "; No address of this machine is known: add A or AAAA records for " + host + ".\n";
  for (const std::string &address : request.addresses)
  {
    unsigned char bytes[16];
    const char *type = inet_pton(AF_INET, address.c_str(), bytes) == 1    ? "A"
                       : inet_pton(AF_INET6, address.c_str(), bytes) == 1 ? "AAAA"
                                                                          : nullptr;
    if (!type)
    {
      *error = "\"" + address + "\" is not an IPv4 or IPv6 address";
      return 0;
    }
    if (inside(host, domain))
      text += record(host + ".", ttl, type, address);
  }

  for (std::size_t i = 0; i < request.printers.size(); i++)
  {
    const dnssd_zone_printer &printer = request.printers[i];
    std::vector<dnssd_txt_item> items;
    // Values that do not fit are left out, as from the multicast record (and logged).
    dnssd_txt_items(&items, host.c_str(), request.port, printer.rp.c_str(), printer.name.c_str(),
                    printer.uuid.c_str(), printer.location.c_str(), printer.make.c_str(),
                    printer.model.c_str(), request.pdl.c_str(), printer.color, printer.duplex,
                    printer.require_login);
    std::string txt = "(";
    std::size_t txt_bytes = 0;
    for (const dnssd_txt_item &item : items)
    {
      txt += "\n\t" + dns_character_string(item.key + "=" + item.value);
      txt_bytes += 1 + item.key.size() + 1 + item.value.size();
    }
    txt += " )";

    text += "\n; The printer \"" + comment_text(printer.name) + "\".\n";
    // Header, the question (the longest instance name, type and class) and the answer (a
    // compressed owner, type, class, TTL, length and the strings).
    const std::size_t answer =
        12 + (1 + names[i].size() + domain.size() + 13 + 4) + (2 + 10) + txt_bytes;
    if (answer > DNS_UDP_PLAIN_MAX)
      text += "; Its TXT record has " + std::to_string(txt_bytes) +
              " bytes: an answer without EDNS0 (at most " + std::to_string(DNS_UDP_PLAIN_MAX) +
              " bytes) can't hold it, so clients need EDNS0 or TCP to read it.\n";
    for (const char *type : DNSSD_ZONE_TYPES)
    {
      const std::string service = type + ("." + domain);
      const std::string instance = absolute(names[i], service);
      // The instance label (dots in it are its own) and the type's name must fit one name.
      if (1 + names[i].size() + wire_length(split_labels(service)) > DNS_NAME_MAX)
      {
        *error = "the domain " + domain + " is too long for the printer \"" +
                 comment_text(printer.name) + "\"";
        return 0;
      }
      text += record(service + ".", ttl, "PTR", instance);
      for (const char *subtype : DNSSD_ZONE_SUBTYPES)
        text +=
            record(absolute("", std::string(subtype) + "._sub." + service), ttl, "PTR", instance);
      text +=
          record(instance, ttl, "SRV", "0 0 " + std::to_string(request.port) + " " + host + ".");
      text += record(instance, ttl, "TXT", txt);
    }
  }
  *zone = text;
  return 1;
}
