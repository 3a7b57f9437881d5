// The hand-written attribute encoding gives the bytes libcups gives for the same attributes,
// and cuts overlong values so that libcups reads them back.
#include "service/ipp/ipp_encoding.h"

#include <gtest/gtest.h>

#include <cups/ipp.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// ippWriteIO callback that appends every byte to the std::string at context and reports all of
// them as written.
ssize_t append_bytes(void *context, ipp_uchar_t *buffer, size_t size)
{
  static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(buffer), size);
  return (ssize_t)size;
}

// The printer group libcups writes for message: after the 8-byte header, up to the end tag.
std::string libcups_printer_group(ipp_t *message)
{
  std::string bytes;
  // Resetting to IDLE makes ippWriteIO start again from the header, whatever state the message was
  // left in.
  ippSetState(message, IPP_STATE_IDLE);
  // ippWriteIO can return before the message is complete, so it is called again until it reaches
  // IPP_STATE_DATA. Eight rounds bound the loop.
  for (int round = 0; round < 8; round++)
  {
    ipp_state_t state = ippWriteIO(&bytes, append_bytes, 1, nullptr, message);
    if (state == IPP_STATE_DATA)
      break;
    if (state == IPP_STATE_ERROR)
      return "error";
  }
  // Drops the 8-byte header, the group tag at byte 8 and the final end tag. This leaves only
  // attribute bytes, which is what the ipp_append_* functions produce. Example: 20 bytes give
  // bytes 9 to 18. "short" and "error" are markers that make the comparison fail visibly.
  return bytes.size() >= 10 ? bytes.substr(9, bytes.size() - 10) : "short";
}

// Reads a printer group of our bytes back through libcups.
ipp_t *read_back(const std::string &group)
{
  // Nine bytes of header and group tag go in front and an end tag behind. This puts back what
  // libcups_printer_group cuts, so ippReadIO sees a whole message.
  std::string message("\x02\x00\x00\x00\x00\x00\x00\x01\x04", 9);
  message += group;
  message.push_back('\x03');
  struct cursor
  {
    const std::string *bytes;
    size_t at;
  } in{&message, 0};
  // Hands out the bytes that remain and returns 0 at the end, which ippReadIO takes as the end of
  // input.
  auto read = [](void *context, ipp_uchar_t *buffer, size_t size) -> ssize_t {
    auto *c = static_cast<cursor *>(context);
    size_t n = std::min(size, c->bytes->size() - c->at);
    memcpy(buffer, c->bytes->data() + c->at, n);
    c->at += n;
    return (ssize_t)n;
  };
  ipp_t *ipp = ippNew();
  // Only a message read through to IPP_STATE_DATA counts. A group libcups will not read gives
  // nullptr, which the test asserts against.
  if (ippReadIO(&in, read, 1, nullptr, ipp) != IPP_STATE_DATA)
  {
    ippDelete(ipp);
    return nullptr;
  }
  return ipp;
}

TEST(IppEncoding, GivesTheBytesLibcupsGives)
{
  // A fixed time, so that both encoders format the same date value.
  const time_t when = 1765000000;
  // The explicit length keeps the embedded zero byte. Values must be carried by their length, not
  // ended by a terminator.
  const std::string octets("\x00\x01\xff type=toner;", 15);
  const struct
  {
    const char *what;
    std::function<void(ipp_t *)> cups;
    std::function<void(std::string *)> ours;
  } cases[] = {
      {"integer",
       [](ipp_t *m) { ippAddInteger(m, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", -7); },
       [](std::string *o) { ipp_append_integer(o, IPP_TAG_INTEGER, "queued-job-count", -7); }},
      {"enum",
       [](ipp_t *m) { ippAddInteger(m, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 5); },
       [](std::string *o) { ipp_append_integer(o, IPP_TAG_ENUM, "printer-state", 5); }},
      {"booleans",
       [](ipp_t *m) {
         ippAddBoolean(m, IPP_TAG_PRINTER, "a", 1);
         ippAddBoolean(m, IPP_TAG_PRINTER, "b", 0);
       },
       [](std::string *o) {
         ipp_append_boolean(o, "a", true);
         ipp_append_boolean(o, "b", false);
       }},
      {"date", [&](ipp_t *m) { ippAddDate(m, IPP_TAG_PRINTER, "d", ippTimeToDate(when)); },
       [&](std::string *o) { ipp_append_date(o, "d", when); }},
      {"empty text",
       [](ipp_t *m) {
         ippAddString(m, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-state-message", nullptr, "");
       },
       [](std::string *o) { ipp_append_strings(o, IPP_TAG_TEXT, "printer-state-message", {""}); }},
      {"keywords",
       [](ipp_t *m) {
         const char *values[] = {"paused", "media-empty-error", "toner-low-report"};
         ippAddStrings(m, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", 3, nullptr,
                       values);
       },
       [](std::string *o) {
         ipp_append_strings(o, IPP_TAG_KEYWORD, "printer-state-reasons",
                            {"paused", "media-empty-error", "toner-low-report"});
       }},
      {"octetStrings",
       [&](ipp_t *m) {
         ipp_attribute_t *a = ippAddOctetString(m, IPP_TAG_PRINTER, "printer-supply", octets.data(),
                                                (int)octets.size());
         // A second value turns the attribute into a 1setOf. This compares the additional-value
         // form too, which is written with an empty name.
         ippSetOctetString(m, &a, 1, "x", 1);
       },
       [&](std::string *o) {
         ipp_append_strings(o, IPP_TAG_STRING, "printer-supply", {octets, "x"});
       }},
      {"UTF-8 text",
       [](ipp_t *m) {
         ippAddString(m, IPP_TAG_PRINTER, IPP_TAG_TEXT, "t", nullptr, "Bac \xc3\xa0 papier vide");
       },
       [](std::string *o) {
         ipp_append_strings(o, IPP_TAG_TEXT, "t", {"Bac \xc3\xa0 papier vide"});
       }},
  };
  for (const auto &c : cases)
  {
    ipp_t *message = ippNew();
    c.cups(message);
    std::string ours;
    c.ours(&ours);
    // The comparison is byte for byte, so any difference in tags, lengths or value order fails
    // with the case's name.
    EXPECT_EQ(ours, libcups_printer_group(message)) << c.what;
    ippDelete(message);
  }
  std::string none;
  // An empty value list writes nothing: no name and no tag.
  ipp_append_strings(&none, IPP_TAG_KEYWORD, "k", {});
  EXPECT_TRUE(none.empty());
}

TEST(IppEncoding, OverlongValuesAreCutToWhatTheWireCarries)
{
  // 11,000 three-byte characters: the cut falls on a character boundary below 32,767 bytes.
  std::string euros;
  // 11000 × 3 = 33000 bytes, which is past the limit. The nearest character boundary below 32,767
  // is 32766 = 10922 × 3, the length checked below.
  for (int i = 0; i < 11000; i++)
    euros += "\xe2\x82\xac";
  std::string group;
  ipp_append_strings(&group, IPP_TAG_TEXT, "printer-state-message", {euros});
  // 40000 octets, with no character boundaries to respect: the cut must land exactly at
  // IPP_VALUE_MAX.
  ipp_append_strings(&group, IPP_TAG_STRING, "printer-supply", {std::string(40000, 'x')});
  // Reading back through libcups checks that the cut values still form a group libcups accepts.
  ipp_t *back = read_back(group);
  ASSERT_NE(back, nullptr);
  const char *text =
      ippGetString(ippFindAttribute(back, "printer-state-message", IPP_TAG_TEXT), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), 32766u);
  EXPECT_EQ(std::string(text), euros.substr(0, 32766));
  int length = 0;
  ippGetOctetString(ippFindAttribute(back, "printer-supply", IPP_TAG_STRING), 0, &length);
  EXPECT_EQ(length, (int)IPP_VALUE_MAX);
  ippDelete(back);
}

} // namespace
