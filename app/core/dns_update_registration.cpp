// The core's DNS-SD registration in a unicast DNS zone: its setting, the updater's start and
// stop with the service, and the printers handed to it.
#include "app/core/velmora_core.h"

#include "diagnostics/log.h"
#include "text/text_list.h"

#include <arpa/inet.h>

#include <ctime>

namespace velmora {

namespace {

CommandResult registrationFailure(const std::string &text)
{
  return CommandResult::failure("DNS-SD registration", text);
}

// The setting checked and made into an updater's configuration (the key read from its file).
CommandResult checkRegistration(const CVelmoraCore::DnsRegistration &registration,
                                dns_update_config *config)
{
  // Checks run in order and stop at the first failure: zone, server, key file path, each address,
  // reading the key, then the host name. config is filled step by step, so after a failure it may
  // hold only part of the setting.
  std::string error;
  if (!dns_domain_parse(registration.zone, &config->zone, &error))
    return registrationFailure("Bad zone: " + error + ".");
  if (!dns_server_parse(registration.server, &config->server, &config->port, &error))
    return registrationFailure("Bad server: " + error + ".");
  // An empty or relative key file path is refused before anything tries to read the file.
  if (registration.keyFile.empty() || registration.keyFile[0] != '/')
    return registrationFailure("The key file \"" + registration.keyFile + "\" is not a full path.");
  for (const std::string &address : registration.addresses)
  {
    // 16 bytes holds an IPv6 address, the larger of the two forms tried.
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
        inet_pton(AF_INET6, address.c_str(), bytes) != 1)
      return registrationFailure("\"" + address + "\" is not an IPv4 or IPv6 address.");
  }
  if (!dns_tsig_key_read(registration.keyFile, &config->key, &error))
    return registrationFailure(error + ".");
  std::string machine = CVelmoraCore::hostName(), host;
  // Only the host name's first label is checked, so "print.office.lan" is tested as "print" inside
  // the zone.
  if (!dns_host_parse(machine.substr(0, machine.find('.')), config->zone, &host, &error))
    return registrationFailure("This machine's host name \"" + machine +
                               "\" can't be a name in the zone: " + error + ".");
  return {};
}

std::string clockText(std::time_t when)
{
  // "HH:MM:SS" needs 9 bytes with its terminator; if localtime_r fails, the text stays "".
  char text[16] = "";
  std::tm local{};
  if (localtime_r(&when, &local))
    std::strftime(text, sizeof(text), "%H:%M:%S", &local);
  return text;
}

} // namespace

CVelmoraCore::DnsRegistration CVelmoraCore::dnsRegistration() const
{
  // Built from one snapshot of the settings; the stored address string is split back into a list.
  SettingsValues values = m_settings.values();
  return DnsRegistration{values.dnsZone, values.dnsServer, values.dnsKeyFile,
                         split_list(values.dnsAddresses)};
}

CommandResult CVelmoraCore::setDnsRegistration(const DnsRegistration &registration)
{
  // The lock is held through the check, save and restart, so two changes cannot interleave.
  std::lock_guard<std::mutex> lock(m_commandLock);
  DnsRegistration stored;
  // An empty zone turns registration off: stored stays all empty, so every registration setting is
  // cleared.
  if (!registration.zone.empty())
  {
    dns_update_config config;
    if (CommandResult checked = checkRegistration(registration, &config); !checked.ok)
      return checked;
    stored = registration;
    // The zone is kept in the form dns_domain_parse produced, not as it was typed.
    stored.zone = config.zone;
  }
  m_settings.update([&stored](SettingsValues &v) {
    v.dnsZone = stored.zone;
    v.dnsServer = stored.server;
    v.dnsKeyFile = stored.keyFile;
    v.dnsAddresses = join_list(stored.addresses);
  });
  // When the save fails, the function returns before the restart, so the running updater keeps its
  // old configuration.
  if (!m_settings.fileSettingsSaveToMain())
    return CommandResult::failure("Settings", "The settings could not be saved");
  // The records of the old setting leave before those of the new one come.
  stopDnsUpdater();
  startDnsUpdaterLocked();
  return {};
}

void CVelmoraCore::startDnsUpdaterLocked()
{
  // setDnsRegistration, the caller shown, holds m_commandLock around this call.
  const DnsRegistration registration = dnsRegistration();
  {
    std::lock_guard<std::mutex> lock(m_dnsLock);
    // The last error is cleared on every attempt, so the status reflects only the latest start.
    m_dnsStartError.clear();
    // Nothing is started when an updater already runs, when no zone is set or when the service is
    // not serving.
    if (!m_dnsUpdater && !registration.zone.empty() && m_dnsServing)
    {
      dns_update_config config;
      CommandResult checked = checkRegistration(registration, &config);
      if (!checked.ok)
      {
        // Kept for dnsRegistrationStatus, which reports it ahead of any updater state.
        m_dnsStartError = checked.text;
        log_write(M_ERROR_LEVEL, "DNS-SD registration in zone %s: %s\n", registration.zone.c_str(),
                  checked.text.c_str());
        return;
      }
      // The machine's addresses are read on the updater's thread; machineAddresses takes no
      // lock.
      std::function<std::vector<std::string>()> addresses = [] { return machineAddresses(); };
      // Addresses given in the setting replace the machine's own addresses for every update.
      if (!registration.addresses.empty())
        addresses = [given = registration.addresses] { return given; };
      m_dnsUpdater = dns_updater_start(config, addresses);
      log_write(M_INF_LEVEL, "DNS-SD registration in zone %s through %s\n", config.zone.c_str(),
                registration.server.c_str());
    }
  }
  // A running updater (started now or before) gets the printers as they are.
  updateDnsRecordsLocked();
}

void CVelmoraCore::updateDnsRecordsLocked()
{
  const DnsRegistration registration = dnsRegistration();
  bool serving;
  {
    std::lock_guard<std::mutex> lock(m_dnsLock);
    if (!m_dnsUpdater)
      return;
    serving = m_dnsServing;
  }
  dnssd_zone_request request;
  // When the service is not serving or the printer list is not loaded, the request is sent empty
  // and so offers no printers.
  if (serving && m_listLoaded)
  {
    CommandResult result = zoneRequestLocked(registration.zone, "", &request);
    if (!result.ok)
    {
      log_write(M_ERROR_LEVEL, "DNS-SD registration: %s\n", result.text.c_str());
      // After a failed request the printers are withdrawn rather than the update being skipped.
      request.printers.clear();
    }
    else
    {
      // Phones that find the printers in the zone reach the pages under its host name.
      rememberHostName(request.host);
    }
  }
  // The lock was released while the request was built, so the updater is looked up again; if it
  // was stopped in between, nothing is sent.
  std::lock_guard<std::mutex> lock(m_dnsLock);
  if (m_dnsUpdater)
    dns_updater_set_request(m_dnsUpdater, request);
}

void CVelmoraCore::stopDnsUpdater()
{
  dns_updater *updater;
  {
    std::lock_guard<std::mutex> lock(m_dnsLock);
    // The pointer is taken and cleared under the lock, so from then on the other methods find no
    // updater.
    updater = m_dnsUpdater;
    m_dnsUpdater = nullptr;
  }
  // Joined without the lock: the service thread's stop notice does not wait for the records'
  // removal.
  dns_updater_stop(updater);
}

std::string CVelmoraCore::dnsRegistrationStatus() const
{
  const DnsRegistration registration = dnsRegistration();
  // An empty zone means registration is off, and the status is "".
  if (registration.zone.empty())
    return "";
  const std::string head = "DNS-SD registration in zone " + registration.zone + " through " +
                           registration.server + " (key file " + registration.keyFile + "): ";
  std::lock_guard<std::mutex> lock(m_dnsLock);
  // The order of precedence is a start error first, then a missing updater, then the updater's own
  // state.
  if (!m_dnsStartError.empty())
    return head + "failing: " + m_dnsStartError;
  if (!m_dnsUpdater)
    return head + (m_dnsServing ? "starting" : "not active (the service is not running)");
  const dns_update_status status = dns_updater_status(m_dnsUpdater);
  std::string text = head;
  switch (status.state)
  {
  case dns_update_state::waiting: text += "waiting for the first update"; break;
  case dns_update_state::registered:
    text += "working, " + std::to_string(status.printers) + " printer(s) registered, last update " +
            clockText(status.last_success);
    if (status.last_failure)
      text += " (last error at " + clockText(status.last_failure) + ": " + status.last_error + ")";
    break;
  case dns_update_state::failing:
    text += "failing: " + status.error + " (trying again";
    text += status.last_success ? ", last update " + clockText(status.last_success) + ")" : ")";
    break;
  }
  // Conflicts {"A", "B"} are appended as "; not registered: A, B".
  for (std::size_t i = 0; i < status.conflicts.size(); i++)
    text += (i ? ", " : "; not registered: ") + status.conflicts[i];
  return text;
}

} // namespace velmora
