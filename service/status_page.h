// The service's own pages: a printer's status page (its name, its state, its number of jobs)
// and the printer icon. They are a handler of the exchange hook (service/http/http_exchange.h),
// so they pass the same Host check and are framed as every other page; the core routes to
// them the paths nothing else takes.
//
// Paths: "/" shows the connection's bound printer (the one its IPP requests named), else the
// first listed; "/icon.png" is the icon. Under a printer's resource path, "<resource>" and
// "<resource>/" show that printer (its adminurl and printer-more-info) and
// "<resource>/icon.png" is the icon (its printer-icons).
//
// Threads: any connection thread; takes the server's rwlock (read) to find the printer and the
// printer's to count its jobs.
#ifndef VELMORA_SERVICE_STATUS_PAGE_H
#define VELMORA_SERVICE_STATUS_PAGE_H

#include "service/http/http_exchange.h"

#include <cstddef>

// Answers a GET or HEAD of one of the paths above; HTTP_HANDLER_DECLINED for any other
// request, or "/" while no printer is listed.
http_handler_result status_page_answer(client *client);

// The printer icon (a PNG image), built into the program.
extern const unsigned char velmora_icon_png[];
extern const size_t velmora_icon_png_size;

#endif
