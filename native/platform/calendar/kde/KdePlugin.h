/* The C interface between the calendar store and its KDE plugin,
 * datewise-kde.so, the one piece that links Qt and KDE's PIM client library
 * (Akonadi). The store loads the plugin only when KDE's PIM service runs, so
 * that nobody else pays for the libraries it brings.
 *
 * Plain C on both sides of dlopen, as for the desktop plugin. */
#ifndef CALENDAR_KDE_PLUGIN_H
#define CALENDAR_KDE_PLUGIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a structure below changes shape. */
#define DATEWISE_KDE_ABI 1

/* The symbol the plugin exports, of type DatewiseKdeRead. */
#define DATEWISE_KDE_READ_SYMBOL "datewise_kde_read"

/* One event collection of the service. Every pointer is valid only during
 * the sink call that receives it; every text is what the service holds, not
 * necessarily valid UTF-8. */
typedef struct DatewiseKdeCollection {
  long long id;         /* the collection's id: stable, for order */
  const char* title;    /* its display name */
  const char* resource; /* the resource instance that holds it */
  const char* remoteId; /* the resource's name for it (a URL for a file resource) */
  int writable;         /* its rights allow changing or adding items */
  const char* ics;      /* one VCALENDAR of all its events, as KCalendarCore writes it */
} DatewiseKdeCollection;

typedef void (*DatewiseKdeSink)(void* context, const DatewiseKdeCollection* collection);

/* Calls `sink` once for each enabled collection of events of the running
 * service whose resource is none of `skip[0..skipCount)`, with every event
 * the service's cache holds for it (a moved occurrence, an item of its own,
 * beside its series). Never starts the service, never asks a resource to
 * fetch from its server, never prints; gives up after about `timeoutMs`.
 * Creates the Qt core application it needs on the calling thread when there
 * is none, and keeps it: call it from one thread only. Returns 0 when the
 * service answered; nonzero when it could not be reached in time or `abi`
 * is not DATEWISE_KDE_ABI. */
typedef int (*DatewiseKdeRead)(int abi, const char* const* skip, size_t skipCount, int timeoutMs,
                               DatewiseKdeSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif
