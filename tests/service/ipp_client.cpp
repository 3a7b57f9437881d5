/*
 * Builds IPP requests for the service tests, sends them, and reads values back from the answers.
 * new_request and post go through libcups on an open http_t connection. ipp_header and ipp_attr
 * hand-encode IPP bytes so that tests can build messages libcups would not write. post_raw sends
 * those bytes over a fresh loopback socket inside a hand-written HTTP POST, then parses the answer
 * with parseIppMessage. status_message, int_attr and str_attr read value 0 of the first matching
 * attribute, with a fallback when it is absent.
 */
#include "tests/service/ipp_client.h"
#include "tests/service/ipp_memory.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ipp_t *new_request(ipp_op_t op, const std::string &printer_uri, const char *user)
{
  ipp_t *request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer_uri.c_str());
  // A null user leaves requesting-user-name out, so tests can send requests without one.
  if (user)
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user);
  return request;
}

ipp_t *post(http_t *http, ipp_t *request, const std::string &resource, const std::string *document)
{
  // Both paths consume the request: cupsDoRequest deletes it, and the document path deletes it
  // after reading the response.
  if (!document)
    return cupsDoRequest(http, request, resource.c_str());
  http_status_t status =
      cupsSendRequest(http, request, resource.c_str(), ippLength(request) + document->size());
  // Writing stops at the first status other than continue, but the response is still read.
  // Example: a 150,000-byte document goes as 65536, 65536 and 18928 bytes.
  for (size_t pos = 0; status == HTTP_STATUS_CONTINUE && pos < document->size(); pos += 65536)
  {
    size_t n = std::min<size_t>(65536, document->size() - pos);
    status = cupsWriteRequestData(http, document->data() + pos, n);
  }
  ipp_t *response = cupsGetResponse(http, resource.c_str());
  ippDelete(request);
  return response;
}

std::string status_message(ipp_t *response)
{
  ipp_attribute_t *attr = ippFindAttribute(response, "status-message", IPP_TAG_TEXT);
  const char *text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return text ? text : "";
}

int int_attr(ipp_t *message, const char *name)
{
  // IPP_TAG_ZERO matches any value tag in any group. -1 stands for absent, so a real -1 reads the
  // same.
  ipp_attribute_t *attr = ippFindAttribute(message, name, IPP_TAG_ZERO);
  return attr ? ippGetInteger(attr, 0) : -1;
}

std::string str_attr(ipp_t *message, const char *name)
{
  ipp_attribute_t *attr = ippFindAttribute(message, name, IPP_TAG_ZERO);
  const char *text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return text ? text : "";
}

// Eight bytes: version major and minor, a big-endian 16-bit operation and a big-endian 32-bit
// request-id. Example: (2, 0, 11, 5) gives 02 00 00 0B 00 00 00 05.
std::string ipp_header(int major, int minor, int op, int request_id)
{
  std::string s;
  s += (char)major;
  s += (char)minor;
  s += (char)(op >> 8);
  s += (char)(op & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8)
    s += (char)((request_id >> shift) & 0xFF);
  return s;
}

// The attribute as it appears on the wire: the tag, a 16-bit name length and the name, then a
// 16-bit value length and the value.
std::string ipp_attr(int tag, const std::string &name, const std::string &value)
{
  std::string s;
  s += (char)tag;
  s += (char)(name.size() >> 8);
  s += (char)(name.size() & 0xFF);
  s += name;
  s += (char)(value.size() >> 8);
  s += (char)(value.size() & 0xFF);
  s += value;
  return s;
}

ipp_t *post_raw(int port, const std::string &path, const std::string &body)
{
  int fd = velmora::test::connectLoopback((unsigned)port);
  if (fd < 0)
    return nullptr;
  std::string head = "POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/ipp\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  std::string all = head + body;
  if (send(fd, all.data(), all.size(), MSG_NOSIGNAL) != (ssize_t)all.size())
  {
    close(fd);
    return nullptr;
  }
  std::string reply;
  char buffer[65536];
  // At most 10000 reads, each waiting up to 10 s. A timeout, an error or the peer closing ends the
  // loop with what has arrived.
  for (int rounds = 0; rounds < 10000; rounds++)
  {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
      break;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      break;
    reply.append(buffer, (size_t)n);
    // Complete once the head and Content-Length bytes of body are in.
    size_t head_end = reply.find("\r\n\r\n");
    size_t length_at = reply.find("Content-Length: ");
    // Only a Content-Length inside the head counts. Example: a head ending at 120 that announces
    // 300 stops reading once 424 bytes are in.
    if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end &&
        reply.size() >= head_end + 4 + std::stoul(reply.substr(length_at + 16)))
      break;
  }
  close(fd);
  size_t body_start = reply.find("\r\n\r\n");
  if (body_start == std::string::npos)
    return nullptr;
  return velmora_test::parseIppMessage(reply.substr(body_start + 4));
}
