// The server's records and lifecycle: printer list order and lookup, removal, the poll loop's
// stop, the HTML writers, and the crash handler's reach into the service's threads.
#include <atomic>
#include <dirent.h>
#include <functional>
#include <future>
#include <net/if.h>
#include <sched.h>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>

#include "diagnostics/crash_handler.h"
#include "persistence/settings_file.h"
#include "service/dnssd/dnssd_registration.h"
#include "service/ipp/uri_fetch.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;

class ServerRecords : public ::testing::Test
{
protected:
  void SetUp() override
  {
    srv = velmora_test::createTestServer();
    ASSERT_NE(srv, nullptr);
  }
  void TearDown() override
  {
    empty_jobs(srv);
    delete_server(srv);
  }
  dnsservice *add(const char *name, const char *rp)
  {
    dnsservice *printer = create_dnsservice(srv, name, "uuid", rp);
    EXPECT_TRUE(add_dnsservice(srv, printer));
    return printer;
  }
  // The printer a URI finds, by name ("" for none).
  std::string lookup(const char *uri)
  {
    dnsservice *printer = find_dnsservice(srv, uri);
    std::string name = printer ? printer->printer_name : "";
    dnsservice_release(printer);
    return name;
  }
  server *srv = nullptr;
};

TEST_F(ServerRecords, CreatedServerDescribesItself)
{
  EXPECT_GE(srv->ipv4, 0);
  EXPECT_GE(srv->ipv6, 0);
  EXPECT_STREQ(srv->name, "My Host");
  EXPECT_STREQ(srv->pdl, "application/pdf");
  std::string hostname = srv->hostname;
  ASSERT_GT(hostname.size(), 7u);
  EXPECT_EQ(hostname.substr(hostname.size() - 7), ".local.");
  EXPECT_EQ(std::string(srv->uri), "http://" + hostname + ":" + std::to_string(srv->port) + "/");
  EXPECT_EQ(srv->urilen, strlen(srv->uri));
}

TEST(MdnsHostName, IsTheFirstLabelInTheLocalDomain)
{
  const struct
  {
    const char *hostname;
    const char *expected;
  } cases[] = {
      {"vm", "vm.local."},
      {"pc.example.com", "pc.local."},
      {"pc.", "pc.local."},
      {"office-pc.lan", "office-pc.local."},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mdns_host_name(c.hostname), c.expected) << (c.hostname ? c.hostname : "(none)");
}

// A system host name with a domain part: the server's and its printers' URIs name the host by
// its mDNS name. Checked in a child process with a host name of its own (a UTS namespace).
TEST(ServerCreation, HostNameWithADomainGivesTheMdnsName)
{
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    if (unshare(CLONE_NEWUTS) != 0)
      _exit(77);
    const char name[] = "pc.example.com";
    if (sethostname(name, sizeof(name) - 1) != 0)
      _exit(77);
    server *srv = velmora_test::createTestServer();
    if (!srv)
      _exit(2);
    dnsservice *printer = create_dnsservice(srv, "Laser", "uuid", "ipp/print/laser");
    std::string expected = "ipp://pc.local.:" + std::to_string(srv->port) + "/ipp/print/laser";
    bool ok = std::string(srv->hostname) == "pc.local." &&
              std::string(srv->uri) == "http://pc.local.:" + std::to_string(srv->port) + "/" &&
              std::string(printer->uri) == expected;
    dnsservice_release(printer);
    delete_server(srv);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no permission to give a process a host name of its own";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerCreation, DirectoryBackslashesBecomeSlashes)
{
  server *srv = nullptr;
  for (int i = 0; i < 10 && !srv; i++)
    srv = create_server(nullptr, "My Host", "C:\\spool\\jobs", "", velmora_test::freePort());
  ASSERT_NE(srv, nullptr);
  EXPECT_STREQ(srv->directory, "C:/spool/jobs");
  delete_server(srv);
}

// Port 0 means the default port. Checked in a child process with a network of its own (a
// network namespace): there the default port is free whatever this machine runs, and the
// server's listeners on every interface reach nothing outside.
TEST(ServerCreation, PortZeroListensOnTheDefaultPort)
{
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    if (unshare(CLONE_NEWNET) != 0)
      _exit(77);
    server *srv = create_server(nullptr, "My Host", "/tmp", "", 0);
    if (!srv)
      _exit(2);
    // The documented port (the settings' default); the URI was built with the port as given
    // (none).
    bool ok =
        srv->port == 8868 && srv->port == DEFAULT_LISTEN_PORT &&
        std::string(srv->uri).find(":" + std::to_string(DEFAULT_LISTEN_PORT)) == std::string::npos;
    delete_server(srv);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no permission to give a process a network of its own";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The service's own default is the port the settings start with and every document names.
TEST(ServerCreation, TheDefaultPortIsTheSettingsDefault)
{
  EXPECT_EQ(DEFAULT_LISTEN_PORT, 8868u);
  EXPECT_EQ((int)DEFAULT_LISTEN_PORT, velmora::SettingsValues{}.portNumber);
}

TEST(ServerCreation, APortInUseGivesNoServer)
{
  server *first = velmora_test::createTestServer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(create_server(nullptr, "My Host", "/tmp", "", first->port), nullptr);
  delete_server(first);
}

TEST_F(ServerRecords, ResourceNameDropsTheIppPrintPrefix)
{
  struct Case
  {
    const char *rp, *resource, *resource_name;
  } cases[] = {
      {"ipp/print/laser", "/ipp/print/laser", "laser"},
      {"printers/laser", "/printers/laser", "/printers/laser"},
      {"ipp/print/", "/ipp/print/", ""},
  };
  for (const Case &c : cases)
  {
    dnsservice *printer = create_dnsservice(srv, "P", "uuid", c.rp);
    EXPECT_STREQ(printer->resource, c.resource);
    EXPECT_EQ(printer->resource_len, strlen(c.resource));
    EXPECT_STREQ(printer->resource_name, c.resource_name);
    EXPECT_EQ(std::string(printer->uri),
              "ipp://" + std::string(srv->hostname) + ":" + std::to_string(srv->port) + c.resource);
    EXPECT_EQ(printer->state, IPP_PSTATE_IDLE);
    EXPECT_EQ(srv->next_job_id.load(), 1);
    dnsservice_release(printer);
  }
}

TEST_F(ServerRecords, LongerResourcesAreTestedFirst)
{
  add("A", "ipp/print/a");
  add("AB", "ipp/print/ab");
  add("Laser", "printers/laser");
  ASSERT_EQ(cupsArrayCount(srv->dnsservics), 3);
  // Descending byte order of resource.
  EXPECT_STREQ(static_cast<dnsservice *>(cupsArrayIndex(srv->dnsservics, 0))->resource,
               "/printers/laser");
  EXPECT_STREQ(static_cast<dnsservice *>(cupsArrayIndex(srv->dnsservics, 1))->resource,
               "/ipp/print/ab");

  struct Case
  {
    const char *uri, *printer;
  } cases[] = {
      {"/ipp/print/ab/jobs", "AB"},
      {"/ipp/print/ab", "AB"},
      {"/ipp/print/a", "A"},
      {"/ipp/print/a/jobs/5", "A"},
      {"/ipp/print/abc", "AB"},
      {"/ipp/print/axe", "A"},
      {"/IPP/PRINT/AB", "AB"},
      {"ipp://somehost:631/ipp/print/ab", "AB"},
      {"ipps://[::1]/ipp/print/a", "A"},
      {"/printers/ab", "AB"},
      {"/printers/a", "A"},
      {"/printers/laser", "Laser"},
      {"/printers//printers/laser", "Laser"},
      {"/ipp/print//printers/laser", "Laser"},
      {"/ipp/print", ""},
      {"/", ""},
      {"not a uri", ""},
      {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lookup(c.uri), c.printer) << c.uri;
}

TEST_F(ServerRecords, RemovingByNameRemovesEveryMatch)
{
  add("Twice", "ipp/print/one");
  add("Other", "ipp/print/other");
  add("Twice", "ipp/print/two");
  EXPECT_EQ(remove_dnsservice_for_name(srv, "Twice"), 1);
  ASSERT_EQ(cupsArrayCount(srv->dnsservics), 1);
  EXPECT_EQ(lookup("/ipp/print/one"), "");
  EXPECT_EQ(lookup("/ipp/print/other"), "Other");
  EXPECT_EQ(remove_dnsservice_for_name(srv, "Twice"), 0);
  EXPECT_EQ(remove_dnsservice_for_name(srv, "other"), 0); // byte for byte
  EXPECT_EQ(remove_dnsservice_for_name(srv, "Other"), 1);
  EXPECT_EQ(remove_dnsservice_for_name(srv, "Other"), 1); // no printers left
  EXPECT_EQ(remove_dnsservice_for_name(nullptr, "Other"), 1);
}

TEST_F(ServerRecords, RemovalKeepsAnotherPrinterOfTheSameResource)
{
  add("First", "ipp/print/same");
  add("Second", "ipp/print/same");
  EXPECT_EQ(remove_dnsservice_for_name(srv, "First"), 1);
  EXPECT_EQ(lookup("/ipp/print/same"), "Second");
}

TEST_F(ServerRecords, RemovedPrinterLivesWhileReferenced)
{
  dnsservice *printer = add("Laser", "ipp/print/laser");
  dnsservice *held = find_dnsservice(srv, "/ipp/print/laser");
  ASSERT_EQ(held, printer);
  job *j = new job();
  j->id = 1;
  j->name = strdup("report");
  j->dnsservice = held;
  cupsArrayAdd(held->jobs, j);
  EXPECT_EQ(remove_dnsservice_for_name(srv, "Laser"), 1);
  EXPECT_EQ(find_dnsservice(srv, "/ipp/print/laser"), nullptr);
  // Still readable by its holder; freed (job included) by the last release.
  EXPECT_STREQ(held->printer_name, "Laser");
  EXPECT_STREQ(static_cast<job *>(cupsArrayFirst(held->jobs))->name, "report");
  dnsservice_release(held);
}

TEST_F(ServerRecords, DnssdNameCanBeReplacedWhileRead)
{
  dnsservice *printer = add("Laser", "ipp/print/laser");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char name[64];
    while (!done)
    {
      copy_dnssd_name(printer, name, sizeof(name));
      ASSERT_TRUE(!strcmp(name, "Laser") || !strncmp(name, "Laser (", 7)) << name;
    }
  });
  for (int i = 2; i < 200; i++)
    set_dnssd_name(printer, ("Laser (" + std::to_string(i) + ")").c_str());
  done = true;
  reader.join();
  EXPECT_STREQ(printer->dnssd_name, "Laser (199)");
  EXPECT_STREQ(printer->printer_name, "Laser");
}

// run_server on its own thread; the future is ready when it returns.
std::future<void> runAsync(server *srv)
{
  return std::async(std::launch::async, [srv] { run_server(srv); });
}

TEST_F(ServerRecords, CancelBeforeRunReturnsWithoutPolling)
{
  srv->cancel = 1;
  auto done = runAsync(srv);
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

TEST_F(ServerRecords, SettingCancelEndsTheLoopWithinOnePollPeriod)
{
  auto done = runAsync(srv);
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  srv->cancel = 1; // as the host does, without a wake-up
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(POLL_PERIOD_MS + 5000)),
            std::future_status::ready);
}

TEST_F(ServerRecords, StopServerEndsTheLoopAtOnce)
{
  auto done = runAsync(srv);
  add("Laser", "ipp/print/laser"); // a change while the loop runs
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  stop_server(srv);
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

TEST_F(ServerRecords, LoopWithoutServerOrListReturns)
{
  run_server(nullptr);
  cups_array_t *list = srv->dnsservics;
  srv->dnsservics = nullptr;
  auto done = runAsync(srv);
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  srv->dnsservics = list;
}

TEST_F(ServerRecords, DeleteServerEndsOpenConnections)
{
  auto done = runAsync(srv);
  velmora_test::RawConnection idle(AF_INET, srv->port);
  ASSERT_TRUE(idle.connected());
  idle.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  idle.receiveResponse();
  stop_server(srv);
  done.wait();
  empty_jobs(srv);
  // Left to itself the idle connection would last CLIENT_IDLE_MS: delete_server ends it
  // instead of waiting for that, so it returns well within the idle time.
  server *deleted = srv;
  srv = nullptr;
  auto deleting = std::async(std::launch::async, [deleted] { delete_server(deleted); });
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(CLIENT_IDLE_MS / 2)),
            std::future_status::ready);
  deleting.wait();
  EXPECT_TRUE(idle.closedByPeer());
  srv = velmora_test::createTestServer(); // for TearDown
}

} // namespace

// DNS-SD replies reach the registration callback through the poll loop. Needs a running
// avahi-daemon; registers on the loopback interface only.
struct Registration
{
  std::atomic<int> replies{0};
  std::atomic<int> error{0};
};

void DNSSD_API onRegistered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char *,
                            const char *, const char *, void *context)
{
  auto *registration = static_cast<Registration *>(context);
  registration->error = error;
  registration->replies++;
}

TEST_F(ServerRecords, PollLoopDeliversEveryPrintersDnssdReplies)
{
  unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  Registration registrations[2];
  const char *names[2] = {"Velmora Loop Test A", "Velmora Loop Test B"};
  auto done = runAsync(srv);
  for (int i = 0; i < 2; i++)
  {
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType error =
        DNSServiceRegister(&ref, 0, loopback, names[i], "_ipp._tcp", nullptr, nullptr,
                           htons((uint16_t)srv->port), 0, nullptr, onRegistered, &registrations[i]);
    if (error != kDNSServiceErr_NoError)
    {
      stop_server(srv);
      done.wait();
      GTEST_SKIP() << "no DNS-SD daemon answers (" << error << ")";
    }
    dnsservice *printer =
        create_dnsservice(srv, names[i], "uuid", i ? "ipp/print/b" : "ipp/print/a");
    printer->ipp_ref = ref; // its own connection: the loop watches the registration's socket
    ASSERT_TRUE(add_dnsservice(srv, printer));
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while ((registrations[0].replies == 0 || registrations[1].replies == 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(registrations[0].replies, 0);
  EXPECT_GT(registrations[1].replies, 0);
  EXPECT_EQ(registrations[0].error, kDNSServiceErr_NoError);
  // Removal while the loop runs ends the advertisement under the loop's feet.
  EXPECT_EQ(remove_dnsservice_for_name(srv, names[0]), 1);
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  stop_server(srv);
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

// Connections, lookups and printer changes at once: every record stays valid for its users.
TEST_F(ServerRecords, PrintersComeAndGoWhileConnectionsUseThem)
{
  server_set_http_handler(
      srv, [](void *, client *c) { return status_page_answer(c); }, nullptr);
  auto done = runAsync(srv);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; i++)
    {
      add("Churn", (i % 2) ? "ipp/print/churn" : "ipp/print/churn2");
      std::this_thread::sleep_for(1ms);
      remove_dnsservice_for_name(srv, "Churn");
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; t++)
    clients.emplace_back([&, t] {
      velmora_test::RawConnection connection(t % 2 ? AF_INET6 : AF_INET, srv->port);
      for (int i = 0; i < 200 && connection.connected(); i++)
      {
        connection.send(i % 2 ? "GET /ipp/print/churn/ HTTP/1.1\r\nHost: localhost\r\n\r\n"
                              : "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string head =
            i % 2 ? connection.receiveResponse() : connection.receiveUntil("\r\n\r\n");
        if (head.rfind("HTTP/1.1 ", 0) == 0)
          answered++;
      }
    });
  for (auto &client : clients)
    client.join();
  stop = true;
  churn.join();
  EXPECT_EQ(answered, 800);
  stop_server(srv);
  done.wait();
}

namespace {

// Deep enough to overflow any thread's stack (the bound is never reached); the frame can't be
// folded away.
[[gnu::noinline]] int overflow_stack(long depth)
{
  volatile char frame[1024];
  frame[0] = char(depth);
  if (depth > (1L << 40))
    return frame[0];
  return overflow_stack(depth + 1) + frame[0];
}

std::string read_dump(const std::string &path)
{
  std::string text;
  if (FILE *f = fopen(path.c_str(), "r"))
  {
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), f)) > 0)
      text.append(block, n);
    fclose(f);
  }
  return text;
}

void *overflow_thread(void *)
{
  overflow_stack(0);
  return nullptr;
}

// A stack overflow on a connection or job thread leaves a crash dump: the thread has a signal
// stack for the handler (a sanitizer build's own per-thread stacks are turned off here, as a
// release build has none).
TEST(ServiceThreads, AStackOverflowOnAServiceThreadLeavesACrashDump)
{
  // The death test's child runs this test again from its start: it takes the folder the
  // parent made from the environment.
  char folder[] = "/tmp/velmora-overflow-XXXXXX";
  if (const char *given = getenv("VELMORA_OVERFLOW_FOLDER"))
    snprintf(folder, sizeof(folder), "%s", given);
  else
    ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("VELMORA_OVERFLOW_FOLDER", folder, 1);
  std::string previous_home = getenv("VELMORA_HOME") ? getenv("VELMORA_HOME") : "";
  std::string previous_asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  setenv("VELMORA_HOME", folder, 1);
  setenv("ASAN_OPTIONS", (previous_asan + ":use_sigaltstack=0:detect_leaks=0").c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!velmora::installCrashDumpHandler("Velmora"))
          _exit(3);
        server *srv = velmora_test::createTestServer();
        if (!srv || !start_service_thread(srv, overflow_thread, nullptr))
          _exit(4);
        sleep(30);
        _exit(5);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  unsetenv("VELMORA_OVERFLOW_FOLDER");
  setenv("ASAN_OPTIONS", previous_asan.c_str(), 1);
  if (previous_home.empty())
    unsetenv("VELMORA_HOME");
  else
    setenv("VELMORA_HOME", previous_home.c_str(), 1);
  std::vector<std::string> dumps;
  if (DIR *dir = opendir(folder))
  {
    while (dirent *entry = readdir(dir))
      if (strstr(entry->d_name, ".dmp"))
        dumps.push_back(std::string(folder) + "/" + entry->d_name);
    closedir(dir);
  }
  std::string text;
  if (!dumps.empty())
    text = read_dump(dumps[0]);
  for (const std::string &dump : dumps)
    unlink(dump.c_str());
  rmdir(folder);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(text.find("Signal: 11"), std::string::npos) << text;
}

// How the probe signal ran: 1 on a signal stack of its own, 2 on the thread's stack, 0 not yet.
std::atomic<int> probe_stack{0};

void probe_signal_stack(int)
{
  stack_t current;
  probe_stack = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) ? 1 : 2;
}

// The task id of this process's thread named name, or 0.
pid_t thread_named(const char *name)
{
  pid_t found = 0;
  if (DIR *dir = opendir("/proc/self/task"))
  {
    while (dirent *entry = readdir(dir))
    {
      if (entry->d_name[0] == '.')
        continue;
      std::string comm = read_dump(std::string("/proc/self/task/") + entry->d_name + "/comm");
      if (comm == std::string(name) + "\n")
        found = (pid_t)atoi(entry->d_name);
    }
    closedir(dir);
  }
  return found;
}

// The Print-URI fetch's watchdog thread has a signal stack for the crash handler too: a signal
// that reaches it while a fetch waits on a silent server runs on a stack of its own (in a
// child without the sanitizer's own per-thread stacks, as a release build has none).
TEST(ServiceThreads, TheUriFetchWatchdogHasASignalStack)
{
  std::string previous_asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (previous_asan + ":use_sigaltstack=0:detect_leaks=0").c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int port = 0;
        int silent = velmora::test::listenLoopback(&port);
        if (silent < 0)
          _exit(2);
        struct sigaction probe = {};
        probe.sa_handler = probe_signal_stack;
        probe.sa_flags = SA_ONSTACK;
        sigemptyset(&probe.sa_mask);
        sigaction(SIGUSR2, &probe, nullptr);
        uri_fetch_policy policy;
        policy.allow_loopback = true;
        policy.timeout_ms = 20000;
        std::thread fetch([&] {
          uri_fetch(policy, "127.0.0.1", port, "/doc.pdf",
                    [](const void *, size_t) { return true; });
        });
        fetch.detach();
        pid_t watchdog = 0;
        for (int i = 0; i < 1000 && !watchdog; i++)
        {
          std::this_thread::sleep_for(10ms);
          watchdog = thread_named(URI_FETCH_THREAD_NAME);
        }
        if (!watchdog)
          _exit(3);
        syscall(SYS_tgkill, getpid(), watchdog, SIGUSR2);
        for (int i = 0; i < 500 && !probe_stack; i++)
          std::this_thread::sleep_for(10ms);
        _exit(probe_stack == 1 ? 0 : 10 + probe_stack);
      },
      ::testing::ExitedWithCode(0), "");
  setenv("ASAN_OPTIONS", previous_asan.c_str(), 1);
}

} // namespace
