// datewise-kde.so: reads the event collections of KDE's PIM service
// (Akonadi) through its client library. The only file of the project that
// knows Qt, Akonadi or KCalendarCore; it hands plain C values to the store
// (KdePlugin.h), which does all the rest: order, kinds, digesting and
// answering the window.
#include <Akonadi/Collection>
#include <Akonadi/CollectionFetchJob>
#include <Akonadi/CollectionFetchScope>
#include <Akonadi/Item>
#include <Akonadi/ItemFetchJob>
#include <Akonadi/ItemFetchScope>
#include <Akonadi/Session>
#include <KCalendarCore/Event>
#include <KCalendarCore/ICalFormat>
#include <KCalendarCore/Incidence>
#include <KCalendarCore/MemoryCalendar>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/kde/KdePlugin.h"

namespace {

// The plugin never prints: Qt's and KDE's messages go nowhere.
void discardMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The application Qt's event loop and Akonadi's jobs need, made on the
// first call and kept: Akonadi's own singletons outlive any one call.
void ensureApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "datewise";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
}

// The session every call's jobs run in, made on the first call and kept as
// the application is: the fetch that follows a listing then needs no
// second connection to the service.
Akonadi::Session& session() {
  static Akonadi::Session* const session = new Akonadi::Session("datewise");
  return *session;
}

class Budget {
 public:
  explicit Budget(int timeoutMs) : timeoutMs_(timeoutMs) { clock_.start(); }
  qint64 left() const { return timeoutMs_ - clock_.elapsed(); }

 private:
  QElapsedTimer clock_;
  const qint64 timeoutMs_;
};

// Runs `job` until it finishes or the budget runs out; true when it finished
// without an error. The job is deleted either way.
bool finish(KJob* job, const Budget& budget) {
  job->setAutoDelete(false);
  const std::unique_ptr<KJob> owned(job);
  if (budget.left() <= 0) return false;
  QEventLoop loop;
  bool done = false;
  QObject::connect(job, &KJob::result, &loop, [&done, &loop] {
    done = true;
    loop.quit();
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  timer.start(static_cast<int>(budget.left()));
  loop.exec();
  if (!done) {
    job->kill(KJob::Quietly);
    return false;
  }
  return job->error() == 0;
}

// Where every call starts: Qt silenced, the application there.
void prepare() {
  qInstallMessageHandler(discardMessage);
  QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
  ensureApplication();
}

// What the service holds, never what a resource would fetch from its
// server: a lookup is no time to go to the network.
void cacheOnly(Akonadi::ItemFetchScope& scope) {
  scope.setCacheOnly(true);
  scope.setAncestorRetrieval(Akonadi::ItemFetchScope::None);
  scope.setFetchModificationTime(false);
  scope.setFetchRemoteIdentification(false);
  scope.setFetchGid(false);
  scope.setFetchTags(false);
  scope.setFetchVirtualReferences(false);
  scope.setFetchRelations(false);
}

// The ids and revisions of the collection's items of events: no payload,
// so the service reads nothing but its item table.
std::optional<std::vector<DatewiseKdeItem>> collectionItems(const Akonadi::Collection& collection,
                                                            const Budget& budget) {
  auto* job = new Akonadi::ItemFetchJob(collection, &session());
  job->fetchScope().fetchFullPayload(false);
  cacheOnly(job->fetchScope());
  job->setDeliveryOption(Akonadi::ItemFetchJob::EmitItemsInBatches);
  const QString eventType = KCalendarCore::Event::eventMimeType();
  std::vector<DatewiseKdeItem> items;
  QObject::connect(job, &Akonadi::ItemFetchJob::itemsReceived, job,
                   [&items, &eventType](const Akonadi::Item::List& received) {
                     for (const Akonadi::Item& item : received) {
                       if (item.mimeType() == eventType)
                         items.push_back({item.id(), item.revision()});
                     }
                   });
  if (!finish(job, budget)) return std::nullopt;
  return items;
}

int list(const std::set<QString>& skip, int timeoutMs, DatewiseKdeSink sink, void* context) {
  const Budget budget(timeoutMs);
  prepare();
  auto* listing = new Akonadi::CollectionFetchJob(
      Akonadi::Collection::root(), Akonadi::CollectionFetchJob::Recursive, &session());
  const QString eventType = KCalendarCore::Event::eventMimeType();
  listing->fetchScope().setContentMimeTypes({eventType});
  listing->fetchScope().setListFilter(Akonadi::CollectionFetchScope::Enabled);
  Akonadi::Collection::List collections;
  QObject::connect(
      listing, &Akonadi::CollectionFetchJob::collectionsReceived, listing,
      [&collections](const Akonadi::Collection::List& received) { collections += received; });
  if (!finish(listing, budget)) return 1;
  for (const Akonadi::Collection& c : std::as_const(collections)) {
    if (c.isVirtual() || !c.contentMimeTypes().contains(eventType) ||
        skip.count(c.resource()) > 0) {
      continue;
    }
    const auto items = collectionItems(c, budget);
    if (!items) {
      if (budget.left() <= 0) return 1;
      continue;  // a collection the service could not list: passed over
    }
    const QByteArray title = c.displayName().toUtf8();
    const QByteArray resource = c.resource().toUtf8();
    const QByteArray remoteId = c.remoteId().toUtf8();
    DatewiseKdeCollection out{};
    out.id = c.id();
    out.title = title.constData();
    out.resource = resource.constData();
    out.remoteId = remoteId.constData();
    const auto rights = c.rights();
    out.writable =
        (rights & (Akonadi::Collection::CanChangeItem | Akonadi::Collection::CanCreateItem)) != 0;
    out.items = items->data();
    out.itemCount = items->size();
    sink(context, &out);
  }
  return 0;
}

// One item's event as KCalendarCore writes a calendar of it alone: the
// zones it uses, then the event.
QByteArray itemText(const KCalendarCore::Incidence::Ptr& incidence) {
  auto calendar = KCalendarCore::MemoryCalendar::Ptr::create(QTimeZone::utc());
  calendar->addIncidence(KCalendarCore::Incidence::Ptr(incidence->clone()));
  return KCalendarCore::ICalFormat().toString(calendar).toUtf8();
}

int fetch(const long long* ids, size_t count, int timeoutMs, DatewiseKdePayloadSink sink,
          void* context) {
  const Budget budget(timeoutMs);
  prepare();
  if (count == 0) return 0;
  Akonadi::Item::List wanted;
  wanted.reserve(static_cast<int>(count));
  for (size_t i = 0; i < count; ++i) wanted.push_back(Akonadi::Item(ids[i]));
  auto* job = new Akonadi::ItemFetchJob(wanted, &session());
  job->fetchScope().fetchFullPayload(true);
  cacheOnly(job->fetchScope());
  job->setDeliveryOption(Akonadi::ItemFetchJob::EmitItemsInBatches);
  // Each batch is handed on as it comes: the job holds no copy of them.
  QObject::connect(
      job, &Akonadi::ItemFetchJob::itemsReceived, job,
      [sink, context](const Akonadi::Item::List& received) {
        for (const Akonadi::Item& item : received) {
          if (!item.hasPayload<KCalendarCore::Incidence::Ptr>()) continue;
          const auto incidence = item.payload<KCalendarCore::Incidence::Ptr>();
          if (!incidence || incidence->type() != KCalendarCore::IncidenceBase::TypeEvent) {
            continue;
          }
          const QByteArray uid = incidence->uid().toUtf8();
          const QByteArray ics = itemText(incidence);
          const DatewiseKdePayload out{item.id(), item.revision(), uid.constData(),
                                       ics.constData()};
          sink(context, &out);
        }
      });
  return finish(job, budget) ? 0 : 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int datewise_kde_list(
    int abi, const char* const* skip, size_t skipCount, int timeoutMs, DatewiseKdeSink sink,
    void* context) {
  if (abi != DATEWISE_KDE_ABI || sink == nullptr) return 1;
  try {
    std::set<QString> skipped;
    for (size_t i = 0; i < skipCount; ++i) skipped.insert(QString::fromUtf8(skip[i]));
    return list(skipped, timeoutMs, sink, context);
  } catch (...) {
    return 1;
  }
}

extern "C" __attribute__((visibility("default"))) int datewise_kde_fetch(
    int abi, const long long* ids, size_t count, int timeoutMs, DatewiseKdePayloadSink sink,
    void* context) {
  if (abi != DATEWISE_KDE_ABI || sink == nullptr || (ids == nullptr && count > 0)) return 1;
  try {
    return fetch(ids, count, timeoutMs, sink, context);
  } catch (...) {
    return 1;
  }
}
