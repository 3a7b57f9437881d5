// The configuration profile that lists the shared printers.
#include "app/core/airprint_profile.h"

#include "text/random_uuid.h"
#include "text/utf8_text.h"

#include <cups/cups.h>

namespace {

// True for the characters XML 1.0 allows in a document.
bool xml_allows(std::uint32_t c)
{
  // This is XML 1.0's Char production: tab, line feed and carriage return, plus ranges that leave
  // out the other C0 controls, the surrogates U+D800 to U+DFFF, and U+FFFE and U+FFFF.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// A PayloadIdentifier component for the seed: its letters, digits and "-", anything else as
// "-" ("pc.example" -> "pc-example"); "host" for an empty seed.
std::string identifier_part(const std::string &seed)
{
  std::string part;
  // Each byte is judged alone, so every byte of a multibyte UTF-8 character becomes its own "-": a
  // two-byte character gives "--".
  for (unsigned char c : seed)
    part += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                ? static_cast<char>(c)
                : '-';
  return part.empty() ? "host" : part;
}

// <key>key</key> and a value element, indented by depth tabs.
std::string key_line(int depth, const char *key, const std::string &value_element)
{
  // depth 3 puts three tabs before both the key line and the value line.
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  return indent + "<key>" + key + "</key>\n" + indent + value_element + "\n";
}

std::string string_element(const std::string &text)
{
  return "<string>" + xml_escape(text) + "</string>";
}

std::string integer_element(long value)
{
  return "<integer>" + std::to_string(value) + "</integer>";
}

} // namespace

std::string xml_escape(std::string_view text)
{
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size())
  {
    std::uint32_t c = 0;
    std::size_t length = utf8_decode(text, pos, &c);
    // Length 0 marks bytes that do not decode, and a decoded character XML 1.0 does not allow is
    // treated the same way. Either way one U+FFFD is written in its place: "a\x01b" becomes "a",
    // U+FFFD, "b".
    if (length == 0 || !xml_allows(c))
    {
      utf8_append(out, 0xFFFD);
      // An undecodable sequence has no length, so utf8_next finds where the next character starts;
      // a disallowed character is skipped by its own length.
      pos = length == 0 ? utf8_next(text, pos) : pos + length;
      continue;
    }
    switch (c)
    {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    // Any other allowed character is copied as the bytes it was read from.
    default: out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string uuid_v5(const unsigned char namespace_id[16], std::string_view name)
{
  // The SHA-1 input is the 16 namespace bytes followed by the name's bytes.
  std::string data(reinterpret_cast<const char *>(namespace_id), 16);
  data.append(name);
  unsigned char hash[20] = {};
  // cupsHashData returns the digest's length on success. Any result other than 20 makes the UUID
  // empty, and airprint_profile then returns an empty profile.
  if (cupsHashData("sha", data.data(), data.size(), hash, sizeof(hash)) != sizeof(hash))
    return std::string();
  // The high nibble of byte 6 becomes 5: 0xA7 becomes 0x57.
  hash[6] = static_cast<unsigned char>((hash[6] & 0x0F) | 0x50); // version 5
  // The top two bits of byte 8 become 10: 0xF3 becomes 0xB3.
  hash[8] = static_cast<unsigned char>((hash[8] & 0x3F) | 0x80); // RFC 4122 variant
  return uuid_text(hash, false);
}

std::string airprint_profile(const airprint_profile_request &request)
{
  // The two names differ by prefix, so the profile and its payload get different UUIDs, each fixed
  // for a given seed.
  const std::string profile_uuid = uuid_v5(AIRPRINT_PROFILE_NAMESPACE, "profile:" + request.seed);
  const std::string payload_uuid =
      uuid_v5(AIRPRINT_PROFILE_NAMESPACE, "airprint-payload:" + request.seed);
  if (profile_uuid.empty() || payload_uuid.empty())
    return std::string();
  // For the seed "pc.example" this is the identifier constant plus ".pc-example"; the payload's
  // identifier adds ".printers".
  const std::string identifier =
      std::string(AIRPRINT_PROFILE_IDENTIFIER) + "." + identifier_part(request.seed);

  std::string printers;
  for (const std::string &path : request.resource_paths)
  {
    std::string rp = path;
    // Every leading slash is removed: "//ipp/print" becomes "ipp/print", and a path made only of
    // slashes becomes empty.
    while (!rp.empty() && rp.front() == '/')
      rp.erase(0, 1);
    // Each printer's dict sits at four tabs inside the array, with its keys at five; the address
    // and port are the same in every entry.
    printers += "\t\t\t\t<dict>\n" + key_line(5, "ForceTLS", "<true/>") +
                key_line(5, "IPAddress", string_element(request.address)) +
                key_line(5, "Port", integer_element(request.port)) +
                key_line(5, "ResourcePath", string_element(rp)) + "\t\t\t\t</dict>\n";
  }

  std::string payload = "\t\t<dict>\n";
  payload += "\t\t\t<key>AirPrint</key>\n";
  // With no resource paths, an empty <array/> is written.
  payload +=
      printers.empty() ? "\t\t\t<array/>\n" : "\t\t\t<array>\n" + printers + "\t\t\t</array>\n";
  // Each dict's keys are written in sorted order. The seed here is escaped along with the rest of
  // the text by string_element.
  payload += key_line(3, "PayloadDescription",
                      string_element("The printers that Velmora shares on " + request.seed + "."));
  payload += key_line(3, "PayloadDisplayName", string_element("AirPrint"));
  payload += key_line(3, "PayloadIdentifier", string_element(identifier + ".printers"));
  payload += key_line(3, "PayloadType", string_element("com.apple.airprint"));
  payload += key_line(3, "PayloadUUID", string_element(payload_uuid));
  payload += key_line(3, "PayloadVersion", integer_element(1));
  payload += "\t\t</dict>\n";

  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\">\n<dict>\n";
  text += "\t<key>PayloadContent</key>\n\t<array>\n" + payload + "\t</array>\n";
  text += key_line(1, "PayloadDescription",
                   string_element("Adds the printers that Velmora shares on " + request.seed +
                                  " to this device's printer list, so that it prints to them "
                                  "from other networks too."));
  text += key_line(1, "PayloadDisplayName", string_element("Velmora printers on " + request.seed));
  text += key_line(1, "PayloadIdentifier", string_element(identifier));
  text += key_line(1, "PayloadOrganization", string_element("Velmora"));
  text += key_line(1, "PayloadRemovalDisallowed", "<false/>");
  text += key_line(1, "PayloadType", string_element("Configuration"));
  text += key_line(1, "PayloadUUID", string_element(profile_uuid));
  text += key_line(1, "PayloadVersion", integer_element(1));
  text += "</dict>\n</plist>\n";
  return text;
}
