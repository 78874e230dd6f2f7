/* The C interface between the calendar store and its desktop plugin,
 * datewise-desktop.so, the one piece that links the desktop calendar
 * service's client library. The store loads the plugin only when a lookup
 * needs it, so that a program that never reads the desktop's calendars never
 * pays for the fifty-odd libraries the client brings.
 *
 * Plain C on both sides of dlopen: the plugin may be built by another
 * compiler or against another standard library than the program. */
#ifndef CALENDAR_DESKTOP_PLUGIN_H
#define CALENDAR_DESKTOP_PLUGIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a structure below changes shape. */
#define DATEWISE_DESKTOP_ABI 2

/* The symbol the plugin exports, of type DatewiseDesktopRead. */
#define DATEWISE_DESKTOP_READ_SYMBOL "datewise_desktop_read"

/* One component as the service holds it: a VEVENT's text (content lines
 * with CRLF ends, folded), with its UID and RECURRENCE-ID value ("" for a
 * series' master or a single event) so that the store can order them
 * without parsing. */
typedef struct DatewiseDesktopComponent {
  const char* uid;
  const char* recurrenceId;
  const char* text;
} DatewiseDesktopComponent;

/* One enabled calendar of the service. Every pointer is valid only during
 * the sink call that receives it; every text is what the service holds, not
 * necessarily valid UTF-8. */
typedef struct DatewiseDesktopCalendar {
  const char* uid;              /* the source's UID */
  const char* title;            /* the source's display name */
  const char* backend;          /* its backend name: "local", "caldav", "webcal", ... */
  int readOnly;                 /* the client's read-only flag */
  const char* const* addresses; /* the user's own addresses for the account */
  size_t addressCount;
  const char* const* zones; /* VTIMEZONE texts of the zones the components refer to */
  size_t zoneCount;
  const DatewiseDesktopComponent* components;
  size_t componentCount;
} DatewiseDesktopCalendar;

typedef void (*DatewiseDesktopSink)(void* context, const DatewiseDesktopCalendar* calendar);

/* Calls `sink` once for each enabled calendar of the running service, in
 * no particular order, with every VEVENT of the calendar that occurs in
 * [start, end) (seconds since 1970) and every component of each recurring
 * event that may reach the window (the master and all its overrides), so
 * that the window can be answered from them alone. Everything, the bus
 * connection and the registry of sources included, is done within `budget`
 * seconds: a calendar that cannot be opened or has not answered by its share
 * of the budget is passed over, and the others' answers stand. Returns 0
 * when the service answered, whether or not it has calendars; nonzero when
 * it could not be reached in time or `abi` is not DATEWISE_DESKTOP_ABI.
 * Never prints. */
typedef int (*DatewiseDesktopRead)(int abi, double start, double end, double budget,
                                   DatewiseDesktopSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif
