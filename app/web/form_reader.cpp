/*
 * Reads what a browser sends in a form POST, a query or a Cookie field, and checks a form's token.
 * readForm checks the Content-Type, reads the body up to kFormBodyMax and splits it with
 * parseUrlEncoded, which decodes each name and value through decodeComponent. It then compares the
 * token field with tokensEqual. cookieValue splits a Cookie field on ";" in the same way. When
 * parseUrlEncoded stops early, the fields taken before the failing pair stay in the Form.
 */
#include "app/web/form_reader.h"

#include "service/http/http_exchange.h"
#include "text/percent_decoding.h"

#include <cstring>

namespace velmora::web {

namespace {

// Decodes one name or value ("+" is a space); false on a bad escape or a NUL byte.
bool decodeComponent(std::string_view text, std::string *out)
{
  // One byte more than the input keeps the buffer non-empty even for "". A negative result from
  // percent_decode is what marks the text as refused.
  out->resize(text.size() + 1); // decoding never lengthens
  long length = percent_decode(text, true, out->data(), out->size());
  // On failure the string is emptied, so a refused component leaves no half-decoded bytes behind.
  out->resize(length < 0 ? 0 : std::size_t(length));
  return length >= 0;
}

} // namespace

std::string Form::get(const std::string &name) const
{
  auto found = m_fields.find(name);
  return found == m_fields.end() ? std::string() : found->second;
}

bool parseUrlEncoded(std::string_view text, Form *form)
{
  std::size_t count = 0;
  while (!text.empty())
  {
    // Splits on "&", with npos marking the last piece: "a=1&&b" gives "a=1", then "" (skipped),
    // then "b". A trailing "&" simply ends the loop.
    std::size_t end = text.find('&');
    std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty())
      continue;
    // Only non-empty pairs count, so "a=1&&" is one field. The 33rd field fails the whole form.
    if (++count > kFormFieldsMax)
      return false;
    std::size_t equals = pair.find('=');
    std::string name, value;
    // A pair without "=" becomes a name with an empty value, as "flag" gives flag="".
    if (!decodeComponent(pair.substr(0, equals), &name) ||
        (equals != std::string_view::npos && !decodeComponent(pair.substr(equals + 1), &value)))
      return false;
    // Plain assignment, so a repeated name keeps its last value.
    form->fields()[name] = value;
  }
  return true;
}

std::string cookieValue(std::string_view field, std::string_view name)
{
  while (!field.empty())
  {
    std::size_t end = field.find(';');
    std::string_view pair = field.substr(0, end);
    field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ')
      pair.remove_prefix(1);
    std::size_t equals = pair.find('=');
    // The first pair with that exact name wins, and its value comes back undecoded. A pair without
    // "=" is passed over.
    if (equals != std::string_view::npos && pair.substr(0, equals) == name)
      return std::string(pair.substr(equals + 1));
  }
  return "";
}

bool tokensEqual(std::string_view a, std::string_view b)
{
  if (a.empty() || b.empty() || a.size() != b.size())
    return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); i++)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

int readForm(client *request, const std::string &expectedToken, Form *form)
{
  std::string type = client_field(request, "Content-Type");
  // rfind at position 0 is a prefix test, so "application/x-www-form-urlencoded; charset=utf-8"
  // passes.
  if (type.rfind("application/x-www-form-urlencoded", 0) != 0)
    return 415;
  std::string body;
  int status = client_read_body(request, kFormBodyMax, &body);
  // Any status but 200 from reading the body is handed back unchanged.
  if (status != 200)
    return status;
  if (!parseUrlEncoded(body, form))
    return 400;
  // An empty expectedToken fails tokensEqual, so a browser without the cookie the token came from
  // gets 403 even if it sends an empty token field.
  if (!tokensEqual(form->get(kTokenField), expectedToken))
    return 403;
  return 200;
}

} // namespace velmora::web
