// The printers' DNS-SD records kept in a unicast DNS zone with signed dynamic updates.
#include "service/dnssd/dns_update.h"

#include "diagnostics/log.h"
#include "service/dnssd/dnssd_registration.h"
#include "text/utf8_text.h"

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// ---- The key file ---------------------------------------------------------------------------

struct key_token
{
  // The characters of a word or of a quoted string without its quotes. quoted keeps a quoted "key"
  // or "}" from counting as syntax when dns_tsig_key_parse matches words.
  std::string text;
  bool quoted = false;
};

// The words, quoted strings and "{", "}", ";" of a key file; comments dropped.
bool key_tokens(const std::string &text, std::vector<key_token> *tokens, std::string *error)
{
  // Scans left to right, and each branch moves i forward. For example, key "k." { secret "abc"; };
  // gives key, k. (quoted), {, secret, abc (quoted), ;, } and ;.
  std::size_t i = 0;
  while (i < text.size())
  {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
      i++;
    else if (c == '#' || text.compare(i, 2, "//") == 0)
      i = std::min(text.size(), text.find('\n', i));
    else if (text.compare(i, 2, "/*") == 0)
    {
      // A block comment that is never closed takes the rest of the text without an error.
      std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
    }
    else if (c == '{' || c == '}' || c == ';')
    {
      tokens->push_back({std::string(1, c), false});
      i++;
    }
    else if (c == '"')
    {
      // A quoted string ends at the next double quote, with no escapes, so a backslash before a
      // quote does not keep the string open.
      std::size_t end = text.find('"', i + 1);
      if (end == std::string::npos)
      {
        *error = "a quoted text is not closed";
        return false;
      }
      tokens->push_back({text.substr(i + 1, end - i - 1), true});
      i = end + 1;
    }
    else
    {
      // A bare word runs up to blank space, a brace, a semicolon or a quote. A # or // inside a
      // word does not end it, so a//b stays one token.
      std::size_t end = text.find_first_of(" \t\r\n{};\"", i);
      end = end == std::string::npos ? text.size() : end;
      tokens->push_back({text.substr(i, end - i), false});
      i = end;
    }
  }
  // An empty or comment-only text also succeeds with no tokens; dns_tsig_key_parse rejects that as
  // missing the key clause.
  return true;
}

// The algorithms ldns signs with (its hmac-sha384 and hmac-sha224 are not usable).
constexpr const char *const kAlgorithms[] = {"hmac-sha256", "hmac-sha512", "hmac-sha1"};

// ---- Records --------------------------------------------------------------------------------

struct rr_free
{
  // The deleters let unique_ptr release each ldns object with its matching free function. Lists
  // and rdfs use the deep variants, which also free what they hold.
  void operator()(ldns_rr *rr) const { ldns_rr_free(rr); }
};
struct rr_list_free
{
  void operator()(ldns_rr_list *list) const { ldns_rr_list_deep_free(list); }
};
struct pkt_free
{
  void operator()(ldns_pkt *pkt) const { ldns_pkt_free(pkt); }
};
struct rdf_free
{
  void operator()(ldns_rdf *rdf) const { ldns_rdf_deep_free(rdf); }
};
struct resolver_free
{
  void operator()(ldns_resolver *resolver) const { ldns_resolver_deep_free(resolver); }
};
using rr_ptr = std::unique_ptr<ldns_rr, rr_free>;
using rr_list_ptr = std::unique_ptr<ldns_rr_list, rr_list_free>;
using pkt_ptr = std::unique_ptr<ldns_pkt, pkt_free>;
using rdf_ptr = std::unique_ptr<ldns_rdf, rdf_free>;
using resolver_ptr = std::unique_ptr<ldns_resolver, resolver_free>;

// Takes over a malloc'd string from ldns, frees it and trims the trailing newline and spaces that
// ldns's *2str output ends with. A null pointer gives an empty string.
std::string take_text(char *text)
{
  std::string copy = text ? text : "";
  free(text);
  while (!copy.empty() && (copy.back() == '\n' || copy.back() == ' '))
    copy.pop_back();
  return copy;
}

std::string rr_text(const ldns_rr *rr)
{
  return take_text(ldns_rr2str(rr));
}

std::string rdf_text(const ldns_rdf *rdf)
{
  return take_text(ldns_rdf2str(rdf));
}

// One printer's records under one service type: its own (SRV and TXT at the instance name)
// and the PTRs that point at it. Records as ldns prints them.
struct instance_records
{
  // The instance name as written in the SRV owner, keeping its case; the map key is its lowercase
  // form.
  std::string name;
  std::string uuid; // its printer's, from the TXT record
  // SRV and TXT records at the instance name, in ldns text form, so they can be parsed back and
  // compared as strings.
  std::vector<std::string> own;
  std::vector<std::string> pointers;

  // Compares every field, so an instance counts as unchanged only when its name, UUID and every
  // record text match in the same order.
  bool operator==(const instance_records &) const = default;
};

struct zone_records
{
  // DNS names compare without regard to case, so "Printer._ipp..." and "printer._ipp..." land in
  // one entry.
  std::map<std::string, instance_records> instances; // by the name in lower case
  std::vector<std::string> hosts;                    // the host's A and AAAA records
  // PTRs whose target is not an instance with an SRV in this text.
  std::vector<std::string> shared;                   // the browse domain and service type PTRs

  bool operator==(const zone_records &) const = default;
};

// The records of a zone text (dnssd_zone_text) grouped as the updates treat them.
bool parse_records(const std::string &text, zone_records *records, std::string *error)
{
  // fmemopen lets ldns's FILE-based zone parser read the string. The cast only satisfies the
  // prototype, since mode "r" never writes to the buffer.
  FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (!file)
  {
    *error = std::string("can't read the records: ") + std::strerror(errno);
    return false;
  }
  ldns_zone *zone = nullptr;
  // ldns counts lines here as it reads, so on an error it names the line where parsing stopped.
  int line = 0;
  ldns_status status = ldns_zone_new_frm_fp_l(&zone, file, nullptr, 0, LDNS_RR_CLASS_IN, &line);
  fclose(file);
  if (status != LDNS_STATUS_OK)
  {
    *error = std::string("can't read the records (line ") + std::to_string(line) +
             "): " + ldns_get_errorstr_by_id(status);
    return false;
  }
  const ldns_rr_list *rrs = ldns_zone_rrs(zone);
  // First pass: every SRV owner becomes an instance, so the second pass can sort PTRs by target
  // whatever order the records come in.
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(rrs); i++)
  {
    const ldns_rr *rr = ldns_rr_list_rr(rrs, i);
    if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SRV)
    {
      std::string name = rdf_text(ldns_rr_owner(rr));
      // Creates the entry if needed and records the owner's spelling.
      records->instances[ascii_lowercase(name)].name = name;
    }
  }
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(rrs); i++)
  {
    const ldns_rr *rr = ldns_rr_list_rr(rrs, i);
    const std::string owner = ascii_lowercase(rdf_text(ldns_rr_owner(rr)));
    switch (ldns_rr_get_type(rr))
    {
    case LDNS_RR_TYPE_TXT:
      for (std::size_t j = 0; j < ldns_rr_rd_count(rr); j++)
      {
        // A quoted character-string: "UUID=...".
        const std::string item = rdf_text(ldns_rr_rdf(rr, j));
        // ldns prints a character-string with its quotes. For example, "UUID=ab" (9 characters,
        // quotes included) passes the size > 7 test, and substr(6, 2) gives ab. The test requires
        // a non-empty value.
        if (item.rfind("\"UUID=", 0) == 0 && item.size() > 7)
          records->instances[owner].uuid = item.substr(6, item.size() - 7);
      }
      // A TXT record also belongs to the instance's own records, like the SRV.
      [[fallthrough]];
    case LDNS_RR_TYPE_SRV: records->instances[owner].own.push_back(rr_text(rr)); break;
    case LDNS_RR_TYPE_A:
    case LDNS_RR_TYPE_AAAA: records->hosts.push_back(rr_text(rr)); break;
    case LDNS_RR_TYPE_PTR:
    {
      // A PTR pointing at a known instance joins that instance's pointers; the lookup lowercases
      // the target like the map keys. Any other PTR, such as a browse domain or service type PTR,
      // goes to shared.
      auto target = records->instances.find(ascii_lowercase(rdf_text(ldns_rr_rdf(rr, 0))));
      (target == records->instances.end() ? records->shared : target->second.pointers)
          .push_back(rr_text(rr));
      break;
    }
    default: break;
    }
  }
  // The records were copied out as text, so the parsed zone can go.
  ldns_zone_deep_free(zone);
  return true;
}

// An owner name for ldns.
rdf_ptr dname(const std::string &name)
{
  // A null pointer when the text is not a valid domain name; callers check it.
  return rdf_ptr(ldns_dname_new_frm_str(name.c_str()));
}

// Parses one record in zone-file form with default TTL 0 and no origin, so names must be absolute.
// Returns a null pointer on any parse error.
rr_ptr rr_from_text(const std::string &text)
{
  ldns_rr *rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK)
    return nullptr;
  return rr_ptr(rr);
}

// A record of an update message (RFC 2136 section 2.5) or a prerequisite (section 2.4):
// text's record with class and TTL changed.
bool push_rr(ldns_rr_list *list, const std::string &text, ldns_rr_class rr_class, std::uint32_t ttl)
{
  rr_ptr rr = rr_from_text(text);
  if (!rr)
    return false;
  // Class and TTL carry the meaning in an update. Class IN with the configured TTL adds the
  // record. Class NONE with TTL 0 deletes just this record. Class IN with TTL 0, used as a
  // prerequisite, requires the RRset to hold this value.
  ldns_rr_set_class(rr.get(), rr_class);
  ldns_rr_set_ttl(rr.get(), ttl);
  // release() hands the record to the list, which deep-frees it with the list.
  return ldns_rr_list_push_rr(list, rr.release());
}

// A record with an owner and a type and no data (an RRset or a whole name, class given).
bool push_bare(ldns_rr_list *list, const std::string &owner, ldns_rr_type type,
               ldns_rr_class rr_class)
{
  // With class ANY, type ANY deletes every RRset at the name, and type T deletes that RRset. As a
  // prerequisite, class NONE with type T requires that no RRset of type T exists.
  rr_ptr rr(ldns_rr_new());
  ldns_rdf *name = ldns_dname_new_frm_str(owner.c_str());
  // On this early return the empty record is freed by rr_ptr.
  if (!name)
    return false;
  // The record now owns name.
  ldns_rr_set_owner(rr.get(), name);
  ldns_rr_set_type(rr.get(), type);
  ldns_rr_set_class(rr.get(), rr_class);
  ldns_rr_set_ttl(rr.get(), 0);
  return ldns_rr_list_push_rr(list, rr.release());
}

// Exact text comparison, so records must be printed the same way to match.
bool contains(const std::vector<std::string> &list, const std::string &item)
{
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The array index is the DNS RCODE number 0 to 10; other values, such as extended codes, print as
// unknown.
const char *rcode_name(int rcode)
{
  static const char *const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                       "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                       "NXRRSET", "NOTAUTH", "NOTZONE"};
  return rcode >= 0 && rcode < int(std::size(kNames)) ? kNames[rcode] : "an unknown code";
}

// Maps the TSIG error field of a refused answer to a hint: 16 is a wrong secret, 17 is an unknown
// key name, 18 is clock skew beyond the fudge.
std::string tsig_error_text(int error, const std::string &key)
{
  switch (error)
  {
  case 16: return "BADSIG: the server's key \"" + key + "\" has another secret";
  case 17: return "BADKEY: the server does not know the key \"" + key + "\"";
  case 18: return "BADTIME: this machine's clock differs from the server's";
  case 22: return "BADTRUNC";
  default: return "TSIG error " + std::to_string(error);
  }
}

// The outcome of one exchange.
enum class outcome
{
  done,         // the server did it
  prerequisite, // the server answered that a prerequisite does not hold
  failed,       // refused, unsigned or wrongly signed, or no answer: error says which
};

// The exchanges of one updater with its server.
class session
{
public:
  // Keeps a reference, so the config must outlive the session; in this file the config is the
  // dns_updater's own copy.
  explicit session(const dns_update_config &config) : m_config(config) {}

  // Sends an update of the zone, signed with the key.
  outcome update(const ldns_rr_list *prerequisites, const ldns_rr_list *updates, std::string *error)
  {
    // Zone, key and algorithm names get a trailing dot because ldns reads a name without one as
    // relative.
    rdf_ptr zone = dname(m_config.zone + ".");
    if (!zone)
    {
      *error = "bad zone name " + m_config.zone;
      return outcome::failed;
    }
    // The zone name is passed as a clone, while zone itself stays owned by rdf_ptr.
    pkt_ptr message(ldns_update_pkt_new(ldns_rdf_clone(zone.get()), LDNS_RR_CLASS_IN, prerequisites,
                                        updates, nullptr));
    if (!message)
    {
      *error = "can't make the update message";
      return outcome::failed;
    }
    // Recursion desired means nothing in an update.
    ldns_pkt_set_rd(message.get(), false);
    // A fresh random message ID, so answers to one message cannot be mistaken for answers to
    // another.
    ldns_pkt_set_random_id(message.get());
    std::string name = m_config.key.name + ".";
    std::string algorithm = m_config.key.algorithm + ".";
    // DNS_TSIG_FUDGE_S is the clock difference in seconds that the server may accept between the
    // signing time and its own clock.
    ldns_status status =
        ldns_pkt_tsig_sign(message.get(), name.c_str(), m_config.key.secret.c_str(),
                           DNS_TSIG_FUDGE_S, algorithm.c_str(), nullptr);
    if (status != LDNS_STATUS_OK)
    {
      *error = std::string("can't sign the update: ") + ldns_get_errorstr_by_id(status);
      return outcome::failed;
    }
    pkt_ptr answer;
    // send reports a missing answer by leaving answer empty with error already set. Its status is
    // the signature check of the answer, which is used only after the rcode.
    status = send(message.get(), &answer, error);
    if (!answer)
      return outcome::failed;
    const int rcode = ldns_pkt_get_rcode(answer.get());
    int tsig_error = 0;
    // ldns keeps the TSIG error as the sixth rdata field. It is read only when present, to explain
    // a refusal.
    if (const ldns_rr *tsig = ldns_pkt_tsig(answer.get()); tsig && ldns_rr_rd_count(tsig) > 5)
      tsig_error = ldns_rdf2native_int16(ldns_rr_rdf(tsig, 5));
    // YXDOMAIN, YXRRSET, NXRRSET and NXDOMAIN are the answers to a failed prerequisite. Any other
    // non-zero code, such as REFUSED or NOTAUTH, is a failure.
    if (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_YXDOMAIN &&
        rcode != LDNS_RCODE_YXRRSET && rcode != LDNS_RCODE_NXRRSET && rcode != LDNS_RCODE_NXDOMAIN)
    {
      *error = std::string("the server refused the update: ") + rcode_name(rcode);
      if (tsig_error)
        *error += " (" + tsig_error_text(tsig_error, m_config.key.name) + ")";
      return outcome::failed;
    }
    // An answer whose signature does not verify may come from anyone.
    if (status != LDNS_STATUS_OK)
    {
      *error = std::string("the server's answer is not signed with the key: ") +
               ldns_get_errorstr_by_id(status);
      return outcome::failed;
    }
    // For example, NXRRSET from a "this SRV must exist" prerequisite comes back as
    // outcome::prerequisite, which callers treat as someone else having changed the name.
    return rcode == LDNS_RCODE_NOERROR ? outcome::done : outcome::prerequisite;
  }

  // The records of type at name, unsigned (the zone's data is public). False on a failure.
  bool query(const std::string &name, ldns_rr_type type, rr_list_ptr *records, std::string *error)
  {
    // The name is used as given; the callers' instance names come from ldns text, which ends with
    // a dot.
    rdf_ptr owner = dname(name);
    if (!owner)
    {
      *error = "bad name " + name;
      return false;
    }
    // A plain question with no flags and no signature.
    pkt_ptr question(ldns_pkt_query_new(ldns_rdf_clone(owner.get()), type, LDNS_RR_CLASS_IN, 0));
    ldns_pkt_set_random_id(question.get());
    pkt_ptr answer;
    // The verification status is not checked: the question is unsigned, so its answer is accepted
    // without a signature.
    send(question.get(), &answer, error);
    if (!answer)
      return false;
    const int rcode = ldns_pkt_get_rcode(answer.get());
    if (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_NXDOMAIN)
    {
      *error = std::string("the server refused to answer for ") + name + ": " + rcode_name(rcode);
      return false;
    }
    // Only answer-section records with exactly this owner and type count. An NXDOMAIN answer or no
    // match gives no list, and the next line turns that into an empty one.
    records->reset(
        ldns_pkt_rr_list_by_name_and_type(answer.get(), owner.get(), type, LDNS_SECTION_ANSWER));
    if (!*records)
      records->reset(ldns_rr_list_new());
    return true;
  }

private:
  // One exchange over TCP (an update with TXT records outgrows a plain UDP message). Sets
  // *answer when the server answered; returns the verification status of a signed message.
  ldns_status send(const ldns_pkt *message, pkt_ptr *answer, std::string *error)
  {
    // The server and port as text, for error messages only.
    const std::string where = m_config.server + " port " + std::to_string(m_config.port);
    // TCP only; the address family is left open, so a name may resolve to IPv4 or IPv6.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Only the first address returned is used; the port comes from the config, not from
    // getaddrinfo.
    int lookup = getaddrinfo(m_config.server.c_str(), nullptr, &hints, &found);
    if (lookup != 0 || !found)
    {
      *error = "can't find the server " + m_config.server + ": " + gai_strerror(lookup);
      return LDNS_STATUS_ERR;
    }
    // The address goes back to numeric text because ldns makes a nameserver rdf from a string.
    char text[INET6_ADDRSTRLEN] = "";
    const bool v4 = found->ai_family == AF_INET;
    inet_ntop(found->ai_family,
              v4 ? static_cast<const void *>(
                       &reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr)
                 : &reinterpret_cast<const sockaddr_in6 *>(found->ai_addr)->sin6_addr,
              text, sizeof(text));
    // Freed only after the address was copied into text.
    freeaddrinfo(found);
    // Any family other than AF_INET is taken as IPv6 here.
    rdf_ptr address(ldns_rdf_new_frm_str(v4 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, text));
    resolver_ptr resolver(ldns_resolver_new());
    if (!address || !resolver ||
        ldns_resolver_push_nameserver(resolver.get(), address.get()) != LDNS_STATUS_OK)
    {
      *error = "can't reach " + where;
      return LDNS_STATUS_ERR;
    }
    // The port was checked to be 1 to 65535 when the server setting was parsed, so the cast keeps
    // its value.
    ldns_resolver_set_port(resolver.get(), static_cast<std::uint16_t>(m_config.port));
    // usevc makes ldns use TCP, with no UDP attempt first.
    ldns_resolver_set_usevc(resolver.get(), true);
    // A single try; the updater's own backoff spaces out retries.
    ldns_resolver_set_retry(resolver.get(), 1);
    ldns_resolver_set_random(resolver.get(), false);
    // The whole timeout in seconds; no fraction of a second is used.
    ldns_resolver_set_timeout(resolver.get(), timeval{m_config.timeout_s, 0});
    // Used to verify the signature of the answer to a signed message.
    std::string name = m_config.key.name + ".";
    std::string algorithm = m_config.key.algorithm + ".";
    // With the key on the resolver, ldns_send checks the TSIG of a signed answer and reports the
    // check in its status.
    ldns_resolver_set_tsig_keyname(resolver.get(), name.c_str());
    ldns_resolver_set_tsig_keydata(resolver.get(), m_config.key.secret.c_str());
    ldns_resolver_set_tsig_algorithm(resolver.get(), algorithm.c_str());
    ldns_pkt *reply = nullptr;
    // ldns_send may return a reply together with a non-OK status, for example a reply whose
    // signature did not verify.
    ldns_status status = ldns_send(&reply, resolver.get(), message);
    answer->reset(reply);
    // ldns tells nothing more than "no answer" for a refused connection or a timeout.
    if (!reply)
      *error = "no answer from " + where +
               (status == LDNS_STATUS_ERR || status == LDNS_STATUS_NETWORK_ERR
                    ? std::string()
                    : std::string(" (") + ldns_get_errorstr_by_id(status) + ")");
    return status;
  }

  // A reference into the dns_updater's config, which outlives the worker thread.
  const dns_update_config &m_config;
};

// The SRV target and port of an SRV record.
std::pair<std::string, int> srv_target(const ldns_rr *rr)
{
  // SRV rdata is priority, weight, port and target. A record with fewer fields gives an empty
  // target and port 0.
  if (ldns_rr_rd_count(rr) < 4)
    return {"", 0};
  // The target is lowercased so it compares equal to the same host written with other case.
  return {ascii_lowercase(rdf_text(ldns_rr_rdf(rr, 3))), ldns_rdf2native_int16(ldns_rr_rdf(rr, 2))};
}

// The first SRV among the instance's own records, or an empty pair when it has none.
std::pair<std::string, int> srv_target(const instance_records &records)
{
  for (const std::string &text : records.own)
    if (rr_ptr rr = rr_from_text(text); rr && ldns_rr_get_type(rr.get()) == LDNS_RR_TYPE_SRV)
      return srv_target(rr.get());
  return {"", 0};
}

// Brings the zone from what `done` holds to what `wanted` holds.
class zone_sync
{
public:
  // The session and zone_sync both keep references to the same config.
  zone_sync(const dns_update_config &config) : m_session(config), m_config(config) {}

  // 1 when every exchange went through (conflicts listed), 0 on a failure (error set). done
  // follows each exchange that went through.
  int run(const zone_records &wanted, zone_records &done, bool refresh,
          std::vector<std::string> *conflicts, std::set<std::string> *taken, std::string *error)
  {
    // Both outputs describe only this run.
    conflicts->clear();
    taken->clear();
    // Instances written before but no longer wanted are removed first. Erasing after each success
    // keeps done true if a later removal fails.
    for (auto it = done.instances.begin(); it != done.instances.end();)
    {
      if (wanted.instances.count(it->first))
      {
        ++it;
        continue;
      }
      if (!remove_instance(it->second, error))
        return 0;
      it = done.instances.erase(it);
    }
    // Addresses are rewritten only when they changed, unless this is a refresh, which sends them
    // again in case the zone lost them.
    if ((refresh || wanted.hosts != done.hosts) &&
        !replace_records(wanted.hosts, done.hosts, error))
      return 0;
    for (const auto &[key, records] : wanted.instances)
    {
      auto old = done.instances.find(key);
      // An unchanged instance is skipped, except on a refresh.
      if (!refresh && old != done.instances.end() && old->second == records)
        continue;
      std::string conflict;
      // old lets the claim accept an SRV that still points at this host's previous target or port.
      int claimed = claim_instance(records, old == done.instances.end() ? nullptr : &old->second,
                                   &conflict, error);
      if (claimed < 0)
        return 0;
      // On a conflict the instance is dropped from done, so this updater will neither refresh nor
      // delete records that now belong to another host; its UUID goes to taken.
      if (claimed == 0)
      {
        conflicts->push_back(conflict);
        taken->insert(records.uuid);
        if (old != done.instances.end())
          done.instances.erase(old);
      }
      else
        done.instances[key] = records;
    }
    // Shared PTRs are written only while some printer exists, and only after the instances they
    // point at.
    if (!wanted.shared.empty() && (refresh || wanted.shared != done.shared))
    {
      if (!replace_records(wanted.shared, done.shared, error))
        return 0;
    }
    else if (wanted.shared.empty() && !done.shared.empty())
    {
      // Only while no printer of any machine is left under the service types.
      rr_list_ptr prerequisites(ldns_rr_list_new());
      for (const char *type : DNSSD_ZONE_TYPES)
        push_bare(prerequisites.get(), std::string(type) + "." + m_config.zone + ".",
                  LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_NONE);
      rr_list_ptr updates(ldns_rr_list_new());
      for (const std::string &text : done.shared)
        push_rr(updates.get(), text, LDNS_RR_CLASS_NONE, 0);
      // Only a failure stops the run; done is cleared after a success or a prerequisite outcome.
      if (m_session.update(prerequisites.get(), updates.get(), error) == outcome::failed)
        return 0;
      done.shared.clear();
    }
    return 1;
  }

private:
  // Adds the records of wanted (again) and deletes those of done that went, one record at a
  // time; done becomes wanted once the server took it.
  bool replace_records(const std::vector<std::string> &wanted, std::vector<std::string> &done,
                       std::string *error)
  {
    rr_list_ptr updates(ldns_rr_list_new());
    for (const std::string &text : done)
      if (!contains(wanted, text))
        push_rr(updates.get(), text, LDNS_RR_CLASS_NONE, 0);
    for (const std::string &text : wanted)
      push_rr(updates.get(), text, LDNS_RR_CLASS_IN, std::uint32_t(m_config.ttl));
    // An empty message is not sent; done still becomes wanted. Without prerequisites, only
    // outcome::done counts as success.
    if (ldns_rr_list_rr_count(updates.get()) &&
        m_session.update(nullptr, updates.get(), error) != outcome::done)
      return false;
    done = wanted;
    return true;
  }

  // Deletes an instance this updater wrote, while its SRV is still the one written.
  bool remove_instance(const instance_records &records, std::string *error)
  {
    // Each SRV as an IN/TTL 0 prerequisite requires the SRV RRset to still hold exactly what this
    // updater wrote. If another host has rewritten it, the server answers NXRRSET and nothing is
    // deleted.
    rr_list_ptr prerequisites(ldns_rr_list_new());
    for (const std::string &text : records.own)
      if (rr_ptr rr = rr_from_text(text); rr && ldns_rr_get_type(rr.get()) == LDNS_RR_TYPE_SRV)
        push_rr(prerequisites.get(), text, LDNS_RR_CLASS_IN, 0);
    rr_list_ptr updates(ldns_rr_list_new());
    // One ANY/ANY record deletes every RRset at the instance name: SRV, TXT and anything else
    // there.
    push_bare(updates.get(), records.name, LDNS_RR_TYPE_ANY, LDNS_RR_CLASS_ANY);
    // PTRs are deleted one by one, because the service type names also hold other instances' PTRs.
    for (const std::string &text : records.pointers)
      push_rr(updates.get(), text, LDNS_RR_CLASS_NONE, 0);
    outcome result = m_session.update(prerequisites.get(), updates.get(), error);
    if (result == outcome::prerequisite)
      log_write(M_INF_LEVEL, "DNS update: %s now belongs to another host; left as it is\n",
                records.name.c_str());
    // A failed prerequisite still counts as success, since the instance is no longer this
    // updater's to delete.
    return result != outcome::failed;
  }

  // Writes an instance's records when its name is free or this host's. 1 when written, 0 on
  // a name conflict (*conflict says with whom), -1 on a failure.
  int claim_instance(const instance_records &records, const instance_records *old,
                     std::string *conflict, std::string *error)
  {
    // Reads the current SRV first, to decide whether the name is free, this host's, or another's.
    rr_list_ptr existing;
    if (!m_session.query(records.name, LDNS_RR_TYPE_SRV, &existing, error))
      return -1;
    const std::pair<std::string, int> mine = srv_target(records);
    // With no earlier version, before equals mine, so only SRVs pointing at the current target and
    // port are accepted.
    const std::pair<std::string, int> before = old ? srv_target(*old) : mine;
    rr_list_ptr prerequisites(ldns_rr_list_new());
    // A free name gets a "no SRV RRset" prerequisite, so a host that takes the name between the
    // query and the update makes the server answer YXRRSET.
    if (ldns_rr_list_rr_count(existing.get()) == 0)
      push_bare(prerequisites.get(), records.name, LDNS_RR_TYPE_SRV, LDNS_RR_CLASS_NONE);
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(existing.get()); i++)
    {
      const ldns_rr *rr = ldns_rr_list_rr(existing.get(), i);
      const std::pair<std::string, int> holder = srv_target(rr);
      // For example, if mine is (printhost., 631) and the existing SRV points at (otherhost.,
      // 631), the name is another host's and nothing is sent.
      if (holder != mine && holder != before)
      {
        *conflict =
            records.name + " is held by " + holder.first + " port " + std::to_string(holder.second);
        return 0;
      }
      // Each SRV read becomes a value prerequisite; together they require the RRset to be
      // unchanged since the query.
      push_rr(prerequisites.get(), rr_text(rr), LDNS_RR_CLASS_IN, 0);
    }
    rr_list_ptr updates(ldns_rr_list_new());
    // The SRV and TXT RRsets are cleared before the new ones are added, so stale records such as
    // an old port do not remain beside the new ones.
    push_bare(updates.get(), records.name, LDNS_RR_TYPE_SRV, LDNS_RR_CLASS_ANY);
    push_bare(updates.get(), records.name, LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_ANY);
    if (old)
      for (const std::string &text : old->pointers)
        if (!contains(records.pointers, text))
          push_rr(updates.get(), text, LDNS_RR_CLASS_NONE, 0);
    for (const std::string &text : records.own)
      push_rr(updates.get(), text, LDNS_RR_CLASS_IN, std::uint32_t(m_config.ttl));
    for (const std::string &text : records.pointers)
      push_rr(updates.get(), text, LDNS_RR_CLASS_IN, std::uint32_t(m_config.ttl));
    // The deletes, PTR removals and adds all take effect together or not at all.
    outcome result = m_session.update(prerequisites.get(), updates.get(), error);
    if (result == outcome::prerequisite)
    {
      *conflict = records.name + " was taken by another host meanwhile";
      return 0;
    }
    return result == outcome::done ? 1 : -1;
  }

  session m_session;
  const dns_update_config &m_config;
};

} // namespace

// Shared between the owner's thread and the worker thread. The owner writes request and changed,
// the worker writes status, and both sides take lock.
struct dns_updater
{
  // The updater's own copy; the worker's zone_sync and session refer to it for their whole life.
  dns_update_config config;
  // Called on the worker thread on every pass, so the addresses it returns are re-read without a
  // new request.
  std::function<std::vector<std::string>()> addresses;
  std::mutex lock; // guards what follows
  std::condition_variable wake;
  dnssd_zone_request request;
  // Set by dns_updater_set_request and cleared by the worker when it takes the request; several
  // requests between passes merge into the latest.
  bool changed = false;
  bool stopping = false;
  // Written by the worker after each network pass; read as a copy by dns_updater_status.
  dns_update_status status;
  std::thread thread;
};

namespace {

// The records wanted for request, each printer's instance name from its attempt on (by UUID);
// none when it has no printer.
bool wanted_records(dns_updater *updater, dnssd_zone_request request,
                    const std::map<std::string, int> &attempts, zone_records *records,
                    std::string *error)
{
  *records = {};
  // No printers gives empty records, which makes the sync remove everything this updater wrote.
  if (request.printers.empty())
    return true;
  // request is a copy, so setting the attempt here leaves the updater's stored request unchanged.
  for (dnssd_zone_printer &printer : request.printers)
    if (auto found = attempts.find(printer.uuid); found != attempts.end())
      printer.first_attempt = found->second;
  request.domain = updater->config.zone;
  request.ttl = updater->config.ttl;
  // With no addresses callback the list is empty.
  request.addresses = updater->addresses ? updater->addresses() : std::vector<std::string>();
  std::string text;
  // The zone text is built, then parsed back, so wanted and done compare in the same ldns text
  // form.
  return dnssd_zone_text(request, &text, error) && parse_records(text, records, error);
}

std::size_t printer_count(const zone_records &records)
{
  // Each printer gets one instance per service type. For example, 6 instances over 2 types count
  // as 3 printers; the division rounds down.
  return records.instances.size() / std::size(DNSSD_ZONE_TYPES);
}

void run_updater(dns_updater *updater)
{
  const dns_update_config &config = updater->config;
  zone_sync sync(config);
  zone_records done;
  // The instance name attempt of each printer (by UUID) whose name another host holds.
  std::map<std::string, int> attempts;
  // Set to now, so the first pass after a request is a refresh that sends everything.
  clock_type::time_point next_refresh = clock_type::now();
  // Nothing is sent before the owner hands over the first request.
  clock_type::time_point next_try = clock_type::now() + std::chrono::hours(24);
  // 0 after a success; otherwise the delay of the last retry, doubled on the next failure.
  int backoff_ms = 0;
  for (;;)
  {
    dnssd_zone_request request;
    {
      std::unique_lock<std::mutex> lock(updater->lock);
      // Returns on a change, on a stop, or when next_try passes. A timeout without a change still
      // runs a pass, for address checks and refreshes.
      updater->wake.wait_until(lock, next_try,
                               [updater] { return updater->stopping || updater->changed; });
      if (updater->stopping)
        break;
      updater->changed = false;
      // Copied so the lock is not held during the network exchange.
      request = updater->request;
    }
    const clock_type::time_point now = clock_type::now();
    const bool refresh = now >= next_refresh;
    zone_records wanted;
    std::string error;
    std::vector<std::string> conflicts;
    std::set<std::string> taken;
    bool ok = wanted_records(updater, request, attempts, &wanted, &error);
    // Nothing to send: the request and addresses give what the zone already holds. The next check
    // comes at the refresh or address check time, whichever is first.
    if (ok && !refresh && wanted == done && backoff_ms == 0)
    {
      next_try = std::min(next_refresh, now + std::chrono::milliseconds(config.address_check_ms));
      continue;
    }
    if (ok)
      ok = sync.run(wanted, done, refresh, &conflicts, &taken, &error) == 1;
    // A printer whose name another host holds takes its next name at once (the name stays
    // a conflict once the attempts are used up).
    bool renamed = false;
    // Only a successful run renames. An attempt of 0 counts as 1, so the first conflict moves a
    // printer to attempt 2, the next to 3, and so on until DNSSD_NAME_ATTEMPTS. The map keeps
    // every UUID it has seen.
    for (const std::string &uuid : ok ? taken : std::set<std::string>())
      if (int &attempt = attempts[uuid]; std::max(attempt, 1) < DNSSD_NAME_ATTEMPTS)
      {
        attempt = std::max(attempt, 1) + 1;
        renamed = true;
      }
    {
      std::lock_guard<std::mutex> lock(updater->lock);
      dns_update_status &status = updater->status;
      const std::size_t printers = printer_count(done);
      if (ok)
      {
        // The count is logged only when state, conflicts or count changed, so quiet passes do not
        // repeat it.
        if (status.state != dns_update_state::registered || status.conflicts != conflicts ||
            status.printers != printers)
          log_write(M_INF_LEVEL, "DNS update: zone %s holds %zu printers' records\n",
                    config.zone.c_str(), printers);
        for (const std::string &conflict : conflicts)
          if (!contains(status.conflicts, conflict))
            log_write(M_ERROR_LEVEL, "DNS update: %s: %s\n", conflict.c_str(),
                      renamed ? "the printer takes its next name" : "not registered");
        status.state = dns_update_state::registered;
        status.error.clear();
        // After a rename, the conflicts are not kept as standing ones, because the next pass tries
        // the new names at once.
        status.conflicts = renamed ? std::vector<std::string>() : conflicts;
        status.last_success = std::time(nullptr);
        status.printers = printers;
      }
      else
      {
        status.state = dns_update_state::failing;
        status.error = error;
        status.last_error = error;
        status.last_failure = std::time(nullptr);
      }
    }
    if (ok)
    {
      backoff_ms = 0;
      if (refresh)
        next_refresh = now + std::chrono::milliseconds(config.refresh_ms);
      // After a rename, next_try is now, so the next wait returns immediately and the renamed
      // printers are claimed without delay.
      next_try = renamed ? now
                         : std::min(next_refresh,
                                    now + std::chrono::milliseconds(config.address_check_ms));
    }
    else
    {
      // The delay starts at retry_first_ms and doubles, capped at retry_max_ms. For example, with
      // 1000 and 8000 the waits are 1000, 2000, 4000, 8000, 8000 ms.
      backoff_ms =
          backoff_ms ? std::min(backoff_ms * 2, config.retry_max_ms) : config.retry_first_ms;
      log_write(M_ERROR_LEVEL, "DNS update of zone %s failed: %s; trying again in %d s\n",
                config.zone.c_str(), error.c_str(), (backoff_ms + 999) / 1000);
      next_try = now + std::chrono::milliseconds(backoff_ms);
      // The next try sends everything again: the zone may hold any part of it.
      next_refresh = now;
    }
  }
  // Withdraw what was written; one pass, a failure ends it.
  std::vector<std::string> conflicts;
  // A stop breaks out of the loop to here, still on the worker thread.
  std::set<std::string> taken;
  std::string error;
  // Nothing was written, so nothing is sent.
  if (done == zone_records{})
    return;
  // Empty wanted records remove every instance and replace the hosts with none. The shared PTRs
  // are removed only where no other PTR remains at the service types. refresh is false, so nothing
  // is re-added.
  if (sync.run(zone_records{}, done, false, &conflicts, &taken, &error))
    log_write(M_INF_LEVEL, "DNS update: the printers' records left zone %s\n", config.zone.c_str());
  else
    log_write(M_ERROR_LEVEL,
              "DNS update: the printers' records could not be removed from zone "
              "%s: %s\n",
              config.zone.c_str(), error.c_str());
}

} // namespace

// Accepts exactly: key NAME { algorithm ALG; secret "BASE64"; }; with the two fields in either
// order. A field given twice keeps its last value.
int dns_tsig_key_parse(const std::string &text, dns_tsig_key *key, std::string *error)
{
  std::vector<key_token> tokens;
  if (!key_tokens(text, &tokens, error))
    return 0;
  // A bare word only: a quoted "}" does not close the clause.
  auto is = [&tokens](std::size_t i, const char *word) {
    return i < tokens.size() && !tokens[i].quoted && tokens[i].text == word;
  };
  // The key name may be quoted or not; tokens[1] is taken as it is.
  if (!is(0, "key") || tokens.size() < 3 || !is(2, "{"))
  {
    *error = "it does not hold a key clause (key \"NAME\" { algorithm ...; secret \"...\"; };)";
    return 0;
  }
  dns_tsig_key parsed;
  parsed.name = tokens[1].text;
  // A trailing dot is dropped because the dot is added back when signing.
  if (!parsed.name.empty() && parsed.name.back() == '.')
    parsed.name.pop_back();
  // Each field is three tokens, name, value and ";", so i moves by 3.
  std::size_t i = 3;
  while (i < tokens.size() && !is(i, "}"))
  {
    if (i + 2 >= tokens.size() || !is(i + 2, ";"))
    {
      *error = "\"" + tokens[i].text + "\" is not followed by a value and \";\"";
      return 0;
    }
    if (is(i, "algorithm"))
      parsed.algorithm = ascii_lowercase(tokens[i + 1].text);
    else if (is(i, "secret"))
      parsed.secret = tokens[i + 1].text;
    else
    {
      *error = "unknown key field \"" + tokens[i].text + "\"";
      return 0;
    }
    i += 3;
  }
  // The clause must end with "};" as the last two tokens; anything after it fails.
  if (!is(i, "}") || !is(i + 1, ";") || i + 2 != tokens.size())
  {
    *error = "the key clause is not closed with \"};\", or more follows it";
    return 0;
  }
  std::string checked;
  // Checks the key name with the domain rules. The key keeps parsed.name as written, without the
  // trailing dot, rather than the checked form.
  if (!dns_domain_parse(parsed.name, &checked, error))
  {
    *error = "bad key name: " + *error;
    return 0;
  }
  // Builds a vector from kAlgorithms only to reuse contains.
  if (!contains({std::begin(kAlgorithms), std::end(kAlgorithms)}, parsed.algorithm))
  {
    *error = "the algorithm \"" + parsed.algorithm +
             "\" is not supported (hmac-sha256, hmac-sha512 or hmac-sha1; tsig-keygen makes "
             "hmac-sha256 keys)";
    return 0;
  }
  // Only base64 characters are checked; the secret is not decoded here and goes to ldns as text.
  if (parsed.secret.empty() ||
      parsed.secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789+/=") != std::string::npos)
  {
    *error = "the secret is not base64 text";
    return 0;
  }
  *key = parsed;
  return 1;
}

int dns_tsig_key_read(const std::string &path, dns_tsig_key *key, std::string *error)
{
  // Opened first, then checked: what is checked is what is read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
  {
    *error = "can't read the key file \"" + path + "\": " + std::strerror(errno);
    return 0;
  }
  // The checks that follow run in order, and the first one that fails sets *error.
  struct stat info;
  std::string text;
  if (fstat(fd, &info) != 0)
    *error = "can't read the key file \"" + path + "\": " + std::strerror(errno);
  else if (!S_ISREG(info.st_mode))
    *error = "the key file \"" + path + "\" is not a regular file";
  else if (info.st_uid != geteuid())
    *error =
        "the key file \"" + path + "\" belongs to another user; it must be this " + "account's own";
  else if (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
  {
    char mode[8];
    // For example, mode 0644 prints as "0644".
    std::snprintf(mode, sizeof(mode), "%04o", unsigned(info.st_mode & 07777));
    *error = "the key file \"" + path + "\" can be read or changed by other users (mode " + mode +
             "): anyone who reads it can change the zone; make it readable by its " +
             "owner only (chmod 600 " + path + ")";
  }
  else if (info.st_size > off_t(DNS_TSIG_KEY_FILE_MAX))
    *error = "the key file \"" + path + "\" is larger than " +
             std::to_string(DNS_TSIG_KEY_FILE_MAX) + " bytes";
  else
  {
    // One byte larger than the limit, so a file that grew after fstat is noticed as too large.
    char buffer[DNS_TSIG_KEY_FILE_MAX + 1];
    ssize_t n;
    // Reads until end of file, or until more than the limit has arrived.
    while ((n = read(fd, buffer, sizeof(buffer))) != 0 && text.size() <= DNS_TSIG_KEY_FILE_MAX)
    {
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
      {
        *error = "can't read the key file \"" + path + "\": " + std::strerror(errno);
        break;
      }
      text.append(buffer, std::size_t(n));
    }
    // Only when no read error was set.
    if (error->empty() && text.size() > DNS_TSIG_KEY_FILE_MAX)
      *error = "the key file \"" + path + "\" is too large";
  }
  close(fd);
  // Any check or read error set in *error ends here after the descriptor is closed.
  if (!error->empty())
    return 0;
  if (!dns_tsig_key_parse(text, key, error))
  {
    *error = "the key file \"" + path + "\" is not as tsig-keygen writes it: " + *error;
    return 0;
  }
  return 1;
}

// Forms: HOST, HOST:PORT, [IPv6] and [IPv6]:PORT. A bare IPv6 address has several colons, so it
// falls through as a whole name with the default port.
int dns_server_parse(const std::string &text, std::string *host, int *port, std::string *error)
{
  std::string name = text;
  std::string port_text;
  // Only the destination for the inet_pton check; the bytes are not used.
  unsigned char bytes[16];
  if (!text.empty() && text[0] == '[')
  {
    std::size_t end = text.find(']');
    // After "]" there must be either nothing, or ":" with at least one character. For example,
    // [::1]:5353 gives ::1 and 5353, while [::1]: and [::1]x fail.
    if (end == std::string::npos ||
        (end + 1 < text.size() && (text[end + 1] != ':' || end + 2 == text.size())))
    {
      *error = "bad server \"" + text + "\" (SERVER, SERVER:PORT or [IPv6]:PORT)";
      return 0;
    }
    name = text.substr(1, end - 1);
    port_text = end + 1 < text.size() ? text.substr(end + 2) : "";
    if (inet_pton(AF_INET6, name.c_str(), bytes) != 1)
    {
      *error = "\"" + name + "\" is not an IPv6 address";
      return 0;
    }
  }
  else if (std::count(text.begin(), text.end(), ':') == 1)
  {
    name = text.substr(0, text.find(':'));
    port_text = text.substr(text.find(':') + 1);
    if (port_text.empty())
    {
      *error = "bad server \"" + text + "\": no port after \":\"";
      return 0;
    }
  }
  // The bracketed IPv6 form also goes through this check after its own.
  if (!dns_address_or_host_name(name))
  {
    *error = "the server \"" + name + "\" is neither an IP address nor a host name";
    return 0;
  }
  // Used when no port is given.
  int value = DNS_PORT;
  if (!port_text.empty())
  {
    // At most five digits, so stoi cannot overflow. For example, 70000 has five digits but is over
    // 65535 and fails; 0 fails as below 1.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) < 1 || std::stoi(port_text) > 65535)
    {
      *error = "bad port \"" + port_text + "\" (1 to 65535)";
      return 0;
    }
    value = std::stoi(port_text);
  }
  *host = name;
  *port = value;
  return 1;
}

// The thread starts at once but sends nothing until the first request. The caller owns the
// returned updater and must end it with dns_updater_stop.
dns_updater *dns_updater_start(const dns_update_config &config,
                               std::function<std::vector<std::string>()> addresses)
{
  auto *updater = new dns_updater;
  updater->config = config;
  updater->addresses = std::move(addresses);
  // The thread gets the raw pointer, which stays valid until dns_updater_stop joins the thread.
  updater->thread = std::thread(run_updater, updater);
  return updater;
}

// Only the latest request is kept; the worker picks it up on its next wake.
void dns_updater_set_request(dns_updater *updater, const dnssd_zone_request &request)
{
  {
    std::lock_guard<std::mutex> lock(updater->lock);
    updater->request = request;
    updater->changed = true;
  }
  // The notify comes after the lock is released, so the woken thread does not block on it at once.
  updater->wake.notify_all();
}

// A copy taken under the lock, so the caller sees one consistent status.
dns_update_status dns_updater_status(dns_updater *updater)
{
  std::lock_guard<std::mutex> lock(updater->lock);
  return updater->status;
}

// Accepts a null updater. The join waits for the worker's withdrawal pass, which may take up to
// the network timeouts, before the updater is freed.
void dns_updater_stop(dns_updater *updater)
{
  if (!updater)
    return;
  {
    std::lock_guard<std::mutex> lock(updater->lock);
    updater->stopping = true;
  }
  updater->wake.notify_all();
  updater->thread.join();
  delete updater;
}
