// A running service on a free loopback port, raw socket helpers and a libcups client.
#ifndef VELMORA_TESTS_SERVICE_FIXTURE_H
#define VELMORA_TESTS_SERVICE_FIXTURE_H

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/ipp_service.h"
#include "service/status_page.h"
#include "tests/support/loopback.h"

namespace velmora_test {

using velmora::test::freePort;

// Creates a server on a free port (retrying when another test took it meanwhile).
inline server *createTestServer()
{
  for (int attempt = 0; attempt < 10; attempt++)
    if (server *srv = create_server(nullptr, "My Host", "/tmp", "application/pdf", freePort()))
      return srv;
  return nullptr;
}

// A raw TCP connection to the loopback address of a family.
class RawConnection
{
public:
  RawConnection(int family, unsigned port)
      : fd_(velmora::test::connectLoopback(port, family)), connected_(fd_ >= 0)
  {}
  // From another loopback address ("127.0.0.2", ...): another peer to the server.
  RawConnection(const char *source, unsigned port)
      : fd_(velmora::test::connectLoopbackFrom(port, source)), connected_(fd_ >= 0)
  {}
  ~RawConnection()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  bool connected() const { return connected_; }

  bool send(const std::string &data)
  {
    size_t done = 0;
    while (done < data.size())
    {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      done += (size_t)n;
    }
    return true;
  }

  // Reads what arrives until `until` is seen in the data read so far, the peer closes, or
  // the time-out passes. Keeps bytes past the end of one answer for the next call.
  std::string receiveUntil(const std::string &until, int timeout_ms = 5000)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.find(until) == std::string::npos)
    {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now())
                     .count();
      if (left <= 0 || !readSome(left))
        break;
    }
    size_t at = pending_.find(until);
    std::string out;
    if (at == std::string::npos)
      out.swap(pending_);
    else
    {
      out = pending_.substr(0, at + until.size());
      pending_.erase(0, at + until.size());
    }
    return out;
  }

  // Reads one whole response with a Content-Length body (or none).
  std::string receiveResponse(int timeout_ms = 5000)
  {
    std::string head = receiveUntil("\r\n\r\n", timeout_ms);
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos)
      return head;
    size_t length = std::stoul(head.substr(at + 16));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.size() < length && std::chrono::steady_clock::now() < deadline)
      if (!readSome(100) && closed_)
        break;
    size_t take = std::min(length, pending_.size());
    std::string out = head + pending_.substr(0, take);
    pending_.erase(0, take);
    return out;
  }

  // True when the peer closes the connection within the time-out (no further bytes).
  bool closedByPeer(int timeout_ms = 5000)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && std::chrono::steady_clock::now() < deadline)
      readSome(100);
    return closed_;
  }

  void halfClose() { shutdown(fd_, SHUT_WR); }

private:
  bool readSome(int timeout_ms)
  {
    pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
      return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0)
    {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, (size_t)n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// A server running its poll loop on a thread of its own for the length of a test.
class RunningService : public ::testing::Test
{
protected:
  void SetUp() override
  {
    srv = createTestServer();
    ASSERT_NE(srv, nullptr);
    // The service's own pages, as the core routes to them.
    server_set_http_handler(
        srv, [](void *, client *c) { return status_page_answer(c); }, nullptr);
    loop = std::thread([this] { run_server(srv); });
  }

  void TearDown() override
  {
    if (!srv)
      return;
    stop_server(srv);
    if (loop.joinable())
      loop.join();
    empty_jobs(srv);
    delete_server(srv);
  }

  // Lists a printer without DNS-SD.
  dnsservice *addPrinter(const char *name, const char *rp)
  {
    dnsservice *printer = create_dnsservice(srv, name, "urn:uuid:1", rp);
    EXPECT_TRUE(add_dnsservice(srv, printer));
    return printer;
  }

  unsigned port() const { return srv->port; }

  server *srv = nullptr;
  std::thread loop;
};

} // namespace velmora_test

#endif
