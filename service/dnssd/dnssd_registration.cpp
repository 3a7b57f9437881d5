// Registering a printer: its record, attribute set, TXT record and DNS-SD advertisement.
#include "service/dnssd/dnssd_registration.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "diagnostics/log.h"
#include "service/dnssd/dnssd_txt.h"
#include "service/ipp_service.h"
#include "service/ipp/printer_attributes.h"
#include "text/utf8_text.h"

namespace {

// The function registrations are made with (see dnssd_set_register_function).
std::atomic<dnssd_register_function> register_function{&DNSServiceRegister};

const char *text(const char *value)
{
  return value ? value : "";
}

// The error of a daemon that could not be reached at all (no bus, no daemon, lost link; the
// library reports every such case as Unknown). The registration's reference is also its
// connection, so this is the connection failing.
bool is_connection_error(DNSServiceErrorType error)
{
  return error == kDNSServiceErr_Unknown;
}

// A reply that says a registration failed: logged, and when the daemon has gone the
// registration is dead, so the printer's advertisement is marked lost (the poll loop makes
// both registrations again). false for a reply without an error.
bool registration_failed(dnsservice *printer, DNSServiceErrorType error, const char *regtype)
{
  if (error == kDNSServiceErr_NoError)
    return false;
  log_write(M_ERROR_LEVEL, "DNSServiceRegister for %s failed with error %d.\n", text(regtype),
            (int)error);
  if (is_connection_error(error))
    printer->dnssd_lost = 1;
  return true;
}

// Replies to a printer's IPP-over-TLS registration: errors are logged, and the loss of the
// daemon marks the printer's advertisement as lost (both registrations are made again). Its
// name follows the IPP registration's, so a rename is only logged.
void DNSSD_API dnssd_secure_callback(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                     const char *name, const char *regtype, const char *,
                                     void *context)
{
  if (registration_failed(static_cast<dnsservice *>(context), error, regtype))
    return;
  log_write(M_INF_LEVEL, "Now using DNS-SD service name \"%s\" for %s.\n", text(name),
            text(regtype));
}

// The registration type of the IPP-over-TLS service for an IPP one, subtypes kept
// ("_ipp._tcp,_universal" -> "_ipps._tcp,_universal"); "" when regtype is no IPP type.
std::string secure_regtype(const char *regtype)
{
  static const char ipp[] = "_ipp._tcp";
  std::string type = text(regtype);
  if (type.compare(0, sizeof(ipp) - 1, ipp) ||
      (type.size() > sizeof(ipp) - 1 && type[sizeof(ipp) - 1] != ','))
    return std::string();
  return "_ipps._tcp" + type.substr(sizeof(ipp) - 1);
}

// One registration of the printer on interface, with its TXT record; the reply handler gets
// the printer.
DNSServiceErrorType register_on(dnsservice *printer, DNSServiceRef *ref, uint32_t interface,
                                const char *name, const char *regtype,
                                DNSServiceRegisterReply callback)
{
  const uint16_t port = htons((uint16_t)printer->server->port);
  return register_function.load()(ref, 0, interface, name, regtype, nullptr, nullptr, port,
                                  TXTRecordGetLength(&printer->ipp_txt),
                                  TXTRecordGetBytesPtr(&printer->ipp_txt), callback, printer);
}

// Advertises the printer on interface as IPP over TLS too, under the name its IPP
// registration got and with the same TXT record. A failure is logged and leaves plain IPP
// advertised (*ref stays none).
void advertise_secure(dnsservice *printer, uint32_t interface, const char *name,
                      const char *regtype, DNSServiceRef *ref)
{
  std::string type = secure_regtype(regtype);
  if (!printer->server->tls || type.empty())
    return;
  DNSServiceErrorType error =
      register_on(printer, ref, interface, name, type.c_str(), dnssd_secure_callback);
  if (error != kDNSServiceErr_NoError)
  {
    *ref = nullptr;
    log_write(M_ERROR_LEVEL, "Unable to register \"%s.%s\": %d\n", name, type.c_str(), (int)error);
  }
}

// Registers the printer under the first instance name the daemon accepts, on each of its
// interfaces (dnssd_registration_interfaces). A name that is taken locally is refused at
// once rather than renamed through the reply, so the next candidate is tried here; on the
// further interfaces the name the first one got is used. On success ipp_ref, ipps_ref and
// more_refs hold the registrations and dnssd_name the name in use; on failure none is left.
DNSServiceErrorType advertise(dnsservice *printer, const char *regtype)
{
  if (!regtype || !*regtype)
    return kDNSServiceErr_BadParam;
  std::vector<uint32_t> interfaces = dnssd_registration_interfaces(printer->interface_indexes);
  DNSServiceErrorType error = kDNSServiceErr_Unknown;
  std::string name;
  for (int attempt = 1; attempt <= DNSSD_NAME_ATTEMPTS; attempt++)
  {
    name = dnssd_instance_name(printer->printer_name, attempt);
    log_write(M_INF_LEVEL, "printer->dnssd_name:%s\n", name.c_str());
    DNSServiceRef ref = nullptr;
    error = register_on(printer, &ref, interfaces[0], name.c_str(), regtype, dnssd_callback);
    if (error == kDNSServiceErr_NoError)
    {
      printer->ipp_ref = ref;
      printer->common_ref = nullptr;
      break;
    }
    if (error != kDNSServiceErr_NameConflict)
      return error;
    log_write(M_INF_LEVEL, "DNS-SD service name \"%s\" is taken\n", name.c_str());
  }
  if (error != kDNSServiceErr_NoError)
    return error;
  advertise_secure(printer, interfaces[0], name.c_str(), regtype, &printer->ipps_ref);
  for (size_t i = 1; i < interfaces.size(); i++)
  {
    DNSServiceRef ref = nullptr;
    error = register_on(printer, &ref, interfaces[i], name.c_str(), regtype, dnssd_callback);
    if (error != kDNSServiceErr_NoError)
    {
      // Advertised on some chosen interfaces only would look like success: none, then.
      log_write(M_ERROR_LEVEL, "Unable to register \"%s.%s\" on interface %u: %d\n", name.c_str(),
                regtype, (unsigned)interfaces[i], (int)error);
      dnssd_release_refs_locked(printer);
      return error;
    }
    printer->more_refs.push_back(ref);
    DNSServiceRef secure = nullptr;
    advertise_secure(printer, interfaces[i], name.c_str(), regtype, &secure);
    if (secure)
      printer->more_refs.push_back(secure);
  }
  if (strcmp(name.c_str(), printer->dnssd_name))
    set_dnssd_name(printer, name.c_str());
  return kDNSServiceErr_NoError;
}

// One attempt at advertising a listed printer again (dnssd_lock held).
void readvertise_locked(dnsservice *printer, int64_t now)
{
  DNSServiceErrorType error = advertise(printer, printer->regtype);
  if (error == kDNSServiceErr_NoError)
  {
    log_write(M_INF_LEVEL, "Advertised \"%s\" again\n", printer->dnssd_name);
    printer->readvertise_at_ms = 0;
    printer->readvertise_delay_ms = 0;
    return;
  }
  // The first failure of a series is logged; later ones only wait longer.
  if (printer->readvertise_delay_ms <= DNSSD_READVERTISE_FIRST_MS)
    log_write(M_ERROR_LEVEL, "Unable to advertise \"%s\" again: %d; retrying\n",
              printer->printer_name, (int)error);
  int delay = printer->readvertise_delay_ms * 2;
  printer->readvertise_delay_ms =
      delay < DNSSD_READVERTISE_MAX_MS ? delay : DNSSD_READVERTISE_MAX_MS;
  printer->readvertise_at_ms = now + printer->readvertise_delay_ms;
}

} // namespace

std::vector<uint32_t> dnssd_registration_interfaces(const std::vector<uint32_t> &chosen)
{
  return chosen.empty() ? std::vector<uint32_t>{0} : chosen;
}

std::vector<DNSServiceRef> dnssd_watched_refs_locked(dnsservice *printer)
{
  std::vector<DNSServiceRef> refs;
  if (DNSServiceRef first = printer->common_ref ? printer->common_ref : printer->ipp_ref)
    refs.push_back(first);
  if (printer->ipps_ref)
    refs.push_back(printer->ipps_ref);
  refs.insert(refs.end(), printer->more_refs.begin(), printer->more_refs.end());
  return refs;
}

void dnssd_set_register_function(dnssd_register_function function)
{
  register_function = function ? function : &DNSServiceRegister;
}

std::string mdns_host_name(const char *hostname)
{
  std::string name = text(hostname);
  name = name.substr(0, name.find('.'));
  return name.empty() ? std::string() : name + ".local.";
}

void dnssd_release_refs_locked(dnsservice *printer)
{
  if (printer->ipps_ref)
    DNSServiceRefDeallocate(printer->ipps_ref);
  printer->ipps_ref = nullptr;
  if (printer->ipp_ref)
    DNSServiceRefDeallocate(printer->ipp_ref);
  if (printer->common_ref && printer->common_ref != printer->ipp_ref)
    DNSServiceRefDeallocate(printer->common_ref);
  printer->ipp_ref = nullptr;
  printer->common_ref = nullptr;
  for (DNSServiceRef ref : printer->more_refs)
    DNSServiceRefDeallocate(ref);
  printer->more_refs.clear();
}

void dnssd_end_lost_registration_locked(dnsservice *printer)
{
  if (!printer->dnssd_lost)
    return;
  printer->dnssd_lost = 0;
  dnssd_release_refs_locked(printer);
  printer->readvertise_delay_ms = DNSSD_READVERTISE_FIRST_MS;
  printer->readvertise_at_ms = monotonic_ms() + DNSSD_READVERTISE_FIRST_MS;
  log_write(M_ERROR_LEVEL, "Lost the DNS-SD daemon; \"%s\" will be advertised again\n",
            printer->printer_name);
}

int dnssd_readvertise_due(server *srv)
{
  int64_t next = -1;
  {
    service_read_guard guard(srv->rwlock);
    for (void *p = cupsArrayFirst(srv->dnsservics); p; p = cupsArrayNext(srv->dnsservics))
    {
      dnsservice *printer = static_cast<dnsservice *>(p);
      pthread_mutex_lock(&printer->dnssd_lock);
      // Only a printer still listed with its TXT record gets here: removal takes it off the
      // list before it ends the advertisement.
      if (printer->readvertise_at_ms && !printer->ipp_ref && printer->ipp_txt_created)
      {
        int64_t now = monotonic_ms();
        if (now >= printer->readvertise_at_ms)
          readvertise_locked(printer, now);
        if (printer->readvertise_at_ms)
        {
          int64_t wait = printer->readvertise_at_ms - monotonic_ms();
          wait = wait < 0 ? 0 : wait;
          if (next < 0 || wait < next)
            next = wait;
        }
      }
      pthread_mutex_unlock(&printer->dnssd_lock);
    }
  }
  return (int)next;
}

std::string dnssd_instance_name(const char *name, int attempt)
{
  std::string base = utf8_repair(name);
  if (attempt <= 1)
    return utf8_cut(base, DNSSD_NAME_MAX);
  std::string suffix = " (" + std::to_string(attempt) + ")";
  return utf8_cut(base, DNSSD_NAME_MAX - suffix.size()) + suffix;
}

int register_dnsservice(server *srv, const char *name, const char *uuid, const char *rp,
                        const char *location, const char *make, const char *model, const char *icon,
                        int color, int duplex, int trays, const char *regtype)
{
  return register_dnsservice_with(srv, name, uuid, rp, location, make, model, icon, color, duplex,
                                  trays, regtype, printer_options{});
}

int register_dnsservice_with(server *srv, const char *name, const char *uuid, const char *rp,
                             const char *location, const char *make, const char *model,
                             const char *icon, int color, int duplex, int trays,
                             const char *regtype, const printer_options &options)
{
  log_write(M_INF_LEVEL, "register_dnsservice:%s, color:%d\n", text(name), color);
  if (!srv)
  {
    log_write(M_ERROR_LEVEL, "server == NULL\n");
    return 0;
  }
  dnsservice *printer = create_dnsservice(srv, name, uuid, rp);
  if (!printer)
    return 0;

  printer->attrs = create_printer_attributes(srv->hostname, printer->resource, printer->dnssd_name,
                                             printer->uuid, location, make, model, icon, srv->pdl,
                                             10, color > 0 ? 10 : 0, duplex, (int)srv->port, trays,
                                             regtype, srv->directory);
  if (srv->tls)
    add_secure_printer_uri(printer->attrs, srv->hostname, (int)srv->port, printer->resource);
  set_printer_defaults(printer->attrs, options.media_default.c_str(), options.sides_default.c_str(),
                       options.color_mode_default.c_str());
  // Values the record can't hold are left out (and logged); the registration goes on.
  create_dnssd_txt(&printer->ipp_txt, srv->hostname, (int)srv->port, rp, name, uuid, location, make,
                   model, srv->pdl, color, duplex, options.require_login);
  printer->ipp_txt_created = 1;
  printer->require_login = options.require_login;
  printer->interface_indexes = options.interface_indexes;
  if (options.require_login)
    set_printer_login(printer->attrs);
  printer->regtype = strdup(text(regtype));

  DNSServiceErrorType error = advertise(printer, regtype);
  if (error != kDNSServiceErr_NoError)
  {
    if (is_connection_error(error))
      log_write(M_ERROR_LEVEL, "Unable to create mDNSResponder connection: %d\n", (int)error);
    else
      log_write(M_ERROR_LEVEL, "Unable to register \"%s.%s\": %d\n", printer->dnssd_name,
                text(regtype), (int)error);
    dnsservice_release(printer);
    return 0;
  }
  // The poll loop starts watching the registration's socket once the printer is listed.
  if (!add_dnsservice(srv, printer))
  {
    dnsservice_release(printer);
    return 0;
  }
  log_write(M_INF_LEVEL, "finshed register DNSService\n");
  return 1;
}

void DNSSD_API dnssd_callback(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                              const char *name, const char *regtype, const char *domain,
                              void *context)
{
  dnsservice *printer = static_cast<dnsservice *>(context);
  name = text(name);
  service_rwlock_read(&printer->rwlock);
  std::string current = text(printer->dnssd_name);
  service_rwlock_unlock(&printer->rwlock);

  log_write(M_INF_LEVEL, "dnssd_callback\n");
  log_write(M_INF_LEVEL, "name:%s\n", name);
  log_write(M_INF_LEVEL, "regtype:%s\n", text(regtype));
  log_write(M_INF_LEVEL, "domain:%s\n", text(domain));
  log_write(M_INF_LEVEL, "printer->dnssd_name:%s\n", current.c_str());
  if (registration_failed(printer, error, regtype))
    return;
  if (!ascii_equal_ignoring_case(name, current))
  {
    // The daemon has renamed the service after a conflict on the network.
    log_write(M_ERROR_LEVEL, "Now change to using DNS-SD service name \"%s\".\n", name);
    set_dnssd_name(printer, name);
  }
  else
    log_write(M_INF_LEVEL, "Now using DNS-SD service name \"%s\".\n", name);
}
