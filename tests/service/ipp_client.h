// Small libcups client helpers for the service tests.
#ifndef VELMORA_TESTS_SERVICE_IPP_CLIENT_H
#define VELMORA_TESTS_SERVICE_IPP_CLIENT_H

#include <string>
#include <vector>

#include <cups/cups.h>

// A request with charset, language, printer-uri and requesting-user-name.
ipp_t *new_request(ipp_op_t op, const std::string &printer_uri, const char *user = "tester");

// Posts request (consumed) to resource with an optional document; the response (caller
// frees) or none.
ipp_t *post(http_t *http, ipp_t *request, const std::string &resource,
            const std::string *document = nullptr);

// status-message of a response ("" when none).
std::string status_message(ipp_t *response);

// Integer / string value of an attribute anywhere in a message (-1 / "" when absent).
int int_attr(ipp_t *message, const char *name);
std::string str_attr(ipp_t *message, const char *name);

// Posts raw bytes as an IPP request body to 127.0.0.1:port at path; the parsed response or
// none.
ipp_t *post_raw(int port, const std::string &path, const std::string &body);

// IPP encoding helpers for raw requests.
std::string ipp_header(int major, int minor, int op, int request_id);
std::string ipp_attr(int tag, const std::string &name, const std::string &value);

#endif
