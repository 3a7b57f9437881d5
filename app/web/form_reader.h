// Reading what a browser sends: the fields of a form (application/x-www-form-urlencoded, in
// a POST body or a query), cookies, and the check of a form's token. Every form the pages
// send carries the token of its session; readForm refuses the form without it.
//
// Threads: plain functions, called on the request's connection thread.
#ifndef VELMORA_APP_WEB_FORM_READER_H
#define VELMORA_APP_WEB_FORM_READER_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

struct client;

namespace velmora::web {

// Largest form body read, in bytes (the longest form is a folder path and a name).
inline constexpr std::size_t kFormBodyMax = 16 * 1024;
// Most fields taken from one form or query; more is a bad request.
inline constexpr std::size_t kFormFieldsMax = 32;
// The name of the token field every form carries.
inline constexpr char kTokenField[] = "token";

// The fields of a form or query, by name (the last one of a repeated name wins).
class Form
{
public:
  // The field's value, "" when absent.
  std::string get(const std::string &name) const;
  bool has(const std::string &name) const { return m_fields.count(name) != 0; }
  std::map<std::string, std::string> &fields() { return m_fields; }

private:
  std::map<std::string, std::string> m_fields;
};

// Parses "a=1&b=x+y%21": false on a bad percent escape, a NUL byte or too many fields.
bool parseUrlEncoded(std::string_view text, Form *form);
// The value of a cookie in a Cookie field ("" when absent).
std::string cookieValue(std::string_view field, std::string_view name);
// Compares two tokens in time independent of where they differ; false when either is empty.
bool tokensEqual(std::string_view a, std::string_view b);

// Reads a POST form and checks that its token field equals expectedToken. Returns the HTTP
// status to go on with: 200 (read and checked), 403 (token missing or forged), 413 (too
// long), 415 (not a form), 400 (broken). expectedToken "" refuses every form.
int readForm(client *request, const std::string &expectedToken, Form *form);

} // namespace velmora::web

#endif
