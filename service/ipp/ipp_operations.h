// IPP request processing: the checks of a request, the printer lookup, the operations and the
// routines that build responses. process_ipp (declared in service/ipp_service.h) runs on the
// connection's thread; everything here works on that client's request and response.
//
// Shared messages (a printer's `attrs`, a listed job's `attrs`) are only walked with the
// printer's `rwlock` held for writing (see service/ipp/ipp_jobs.h). Collections are copied deeply
// into responses: libcups's shared collections carry a use count that concurrent readers
// would race on.
#ifndef VELMORA_SERVICE_IPP_OPERATIONS_H
#define VELMORA_SERVICE_IPP_OPERATIONS_H

#include <cups/array.h>
#include <cups/ipp.h>

#include "service/ipp_service.h"

// Sets the response status and, when format is given, adds a status-message made from it.
// An empty response first gets attributes-charset "utf-8" and attributes-natural-language
// "en-us".
void respond_ipp(client *client, ipp_status_t status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Answers 0x040B "Unsupported %s %s%s value." and copies the attribute into the
// unsupported-attributes group.
void respond_unsupported(client *client, ipp_attribute_t *attr);

// Copies one attribute under group (name, value tag, values; a separator stays one). With
// quick set, strings are shared with the source, which must outlive the copy.
ipp_attribute_t *copy_attribute(ipp_t *to, ipp_attribute_t *attr, ipp_tag_t group, int quick);

// Adds the job's attributes to the response: its job-group attributes that are in set (all
// when set is none) and the computed ones (job-printer-up-time, job-state, job-state-reasons,
// time-at-completed, time-at-processing) when requested. The caller holds the job's printer
// lock for writing.
void copy_job_attributes(client *client, job *job, cups_array_t *set);

// The names of requested-attributes, with the groups expanded; none when absent or "all".
// Free with cupsArrayDelete.
cups_array_t *create_requested_array(client *client);

// Writes a message to the log: kind 1 a request, 2 a response, 0 attributes only.
void debug_attributes(const char *title, ipp_t *message, int kind);

#endif
