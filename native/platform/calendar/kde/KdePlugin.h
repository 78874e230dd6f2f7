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
#define DATEWISE_KDE_ABI 2

/* The symbols the plugin exports, of types DatewiseKdeList and
 * DatewiseKdeFetch. */
#define DATEWISE_KDE_LIST_SYMBOL "datewise_kde_list"
#define DATEWISE_KDE_FETCH_SYMBOL "datewise_kde_fetch"

/* An item of events as the service lists it without its payload. The
 * service gives every change of an item a new revision and never uses an
 * item id twice, so the pair names one version of its content. */
typedef struct DatewiseKdeItem {
  long long id;
  long long revision;
} DatewiseKdeItem;

/* One event collection of the service. Every pointer is valid only during
 * the sink call that receives it; every text is what the service holds, not
 * necessarily valid UTF-8. */
typedef struct DatewiseKdeCollection {
  long long id;                 /* the collection's id: stable, for order */
  const char* title;            /* its display name */
  const char* resource;         /* the resource instance that holds it */
  const char* remoteId;         /* the resource's name for it (a URL for a file resource) */
  int writable;                 /* its rights allow changing or adding items */
  const DatewiseKdeItem* items; /* its items of events, in no particular order */
  size_t itemCount;
} DatewiseKdeCollection;

/* One item's content. A moved occurrence is an item of its own, with the
 * UID of its series. */
typedef struct DatewiseKdePayload {
  long long id;
  long long revision; /* of this content: newer than listed when it changed since */
  const char* uid;    /* its event's UID */
  const char* ics;    /* one VCALENDAR of its event and the zones it uses, as
                         KCalendarCore writes it */
} DatewiseKdePayload;

typedef void (*DatewiseKdeSink)(void* context, const DatewiseKdeCollection* collection);
typedef void (*DatewiseKdePayloadSink)(void* context, const DatewiseKdePayload* payload);

/* Calls `sink` once for each enabled collection of events of the running
 * service whose resource is none of `skip[0..skipCount)`, with the ids and
 * revisions of every item of events the service's cache holds for it (a
 * moved occurrence, an item of its own, beside its series), and none of
 * their contents: that costs the service one listing per collection.
 * Never starts the service, never asks a resource to fetch from its
 * server, never prints; gives up after about `timeoutMs`. Creates the Qt
 * core application it needs on the calling thread when there is none, and
 * keeps it: call it from one thread only. Returns 0 when the service
 * answered; nonzero when it could not be reached in time or `abi` is not
 * DATEWISE_KDE_ABI. */
typedef int (*DatewiseKdeList)(int abi, const char* const* skip, size_t skipCount, int timeoutMs,
                               DatewiseKdeSink sink, void* context);

/* Calls `sink` once for each item of `ids[0..count)` that the service's
 * cache holds as an event, in one request: an item removed since it was
 * listed is missing. The same promises as DatewiseKdeList. Returns 0 when
 * the service answered, nonzero otherwise (then some items may have been
 * given, not all). */
typedef int (*DatewiseKdeFetch)(int abi, const long long* ids, size_t count, int timeoutMs,
                                DatewiseKdePayloadSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif
