// Sending pelcor's reports, and the delivery state beside each report in the
// reports directory:
//   <base>.pending  not sent yet; holds {"reason": ...}, with "retryAfter" (RFC 3339)
//                   and "server" when the server asked for a pause, and
//                   "waitsForConsent": true when nobody could be asked
//   <base>.sent     sent; holds the server's event id
//   <base>.refused  never to be sent: the server refused it as malformed, or the
//                   report cannot be read; holds the reason
//   <base>.sending  held by the process that sends it or asks the person about
//                   it (reportfiles.h); such a report is left to that process
// All of them are reached through the directory's descriptor, under the rules of
// securedir.h, and hold nothing from a server unfiltered.
//
// A report whose missing names are still being looked up (its ".fetching"
// marker, reportfiles.h) is sent once the better report has replaced it: every
// road here waits for the marker to go, at most the configuration's namesWait,
// and then sends the report as it stands.
//
// For the crash dialog's consent choice:
//   const SendChoice choice = prepareSendChoice(jsonPath, loadDeliveryConfig(appName));
//   offer the choice only when choice.available (the configuration has a DSN);
//   show choice.envelope() on request: exactly the bytes that choice.send() posts;
//   call choice.send() on the person's yes, after the dialog has closed.
// and then deliverAfterCrash(jsonPath, appName, true) for the earlier reports.
#ifndef PELCOR_DELIVERY_DELIVERY_H
#define PELCOR_DELIVERY_DELIVERY_H

#include "deliveryconfig.h"
#include "securedir.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <vector>

namespace Pelcor {

struct SendResult
{
    enum Outcome {
        NotConfigured, // no DSN: nothing was sent and no marker was written
        Sent, // marked .sent
        Pending, // marked .pending, to be retried
        Refused, // marked .refused, never retried
        Unreadable, // the report could not be read; no marker
    };
    Outcome outcome = NotConfigured;
    QString eventId; // when sent
    // For people; names the server without its key.
    QString message;
    // The server could not be reached or asked for a pause: later reports of a
    // queue would fare the same.
    bool serverUnavailable = false;
    // The configuration is at fault (the DSN is not one).
    bool configurationError = false;
    // Pending: why it waits, for people ("server unreachable: <server>: <why>").
    QString waitsBecause;
};

struct Submission
{
    QString jsonPath;
    QString eventId;
    QByteArray envelope; // empty when the report could not be read
    QString error;
};

// The envelope for the report at jsonPath, built now.
Submission prepareSubmission(const QString &jsonPath, const DeliveryConfig &config);

// Sends exactly submission.envelope and writes the report's marker.
SendResult submit(const Submission &submission, const DeliveryConfig &config);

// Waits while the names of the report at jsonPath are being looked up, running
// the event loop (requests in flight go on), until its marker is gone or stale
// or bound has passed. Returns false when it gave up at the bound.
bool waitForNames(const QString &jsonPath, std::chrono::milliseconds bound);

// waitForNames (config.namesWait) + prepareSubmission + submit.
SendResult sendReport(const QString &jsonPath, const DeliveryConfig &config);

// What a dialog needs to ask before sending. The DSN stays inside send.
struct SendChoice
{
    bool available = false; // a DSN is configured: offer the choice
    // Exactly the bytes that send() posts, were it called now: those prepared
    // for the report, or new ones once a better report has replaced it.
    std::function<QByteArray()> envelope;
    // Waits for the report's names (waitForNames), then posts envelope() and
    // writes the marker. Empty when not available.
    std::function<SendResult()> send;
};

// Prepares the envelope now.
SendChoice prepareSendChoice(const QString &jsonPath, const DeliveryConfig &config);

// Sends every pending report of directory, oldest first, each with the
// configuration of its own application, skipping those whose retryAfter has not
// come and those that another process is sending or asking about, and waiting
// for the names of a report that is still having them looked up. Stops sending
// to a server once it could not take a report (the rest stay pending). A pending
// report that cannot be read is marked refused.
using ConfigLoader = std::function<DeliveryConfig(const QString &appName)>;
// Requests of a queue in flight at once: a request's latency, not the bandwidth,
// bounds a queue of small envelopes. Answers of an unavailable server may thus
// arrive for up to this many reports before the queue stops trying it.
constexpr int queueRequestsInFlight = 4;
// A report that a queue run left pending although it could have sent it.
struct WaitingReport
{
    enum Cause {
        Server, // the network, a 5xx, a 429, a pause the server asked for: a later run may send it
        Configuration, // no DSN, or one that is not a DSN: waits for someone to set one
    };
    QString report; // its JSON's file name
    Cause cause = Server;
    QString why; // for people, filtered
};
struct QueueOutcome
{
    int stillPending = 0; // reports left pending, for any reason
    int waitingForServer = 0; // of those: the network, a 5xx, a 429, a pause the server asked for
    // No DSN for a pending report, an invalid DSN, a reports directory that may not be used.
    bool configurationError = false;
    std::vector<WaitingReport> waiting; // oldest first
};
// A queue run of a follow-up: leaves out the reports that wait for someone to
// ask for them. Returns how many reports are still pending.
int sendPending(const QString &directory, const ConfigLoader &loadConfig = loadDeliveryConfig);
// For someone who asked for it (pelcor --send-pending): also the reports that
// wait because nobody could be asked when they were written.
QueueOutcome sendPendingReports(const QString &directory,
                                const ConfigLoader &loadConfig = loadDeliveryConfig);
// The same in a directory that is open already (securedir.h).
QueueOutcome sendPendingReports(const OwnedDirectory &directory,
                                const ConfigLoader &loadConfig = loadDeliveryConfig);
// sendPendingReports(); returns how many reports are still pending.
int sendPendingOnRequest(const QString &directory,
                         const ConfigLoader &loadConfig = loadDeliveryConfig);

// What pelcor's detached follow-up does about delivery after a crash: when no
// dialog will ask, sends the new report if the configuration says autoSubmit,
// else keeps it pending for pelcor --send-pending and says so; then retries the
// queue of earlier reports.
void deliverAfterCrash(const QString &jsonPath, const QString &appName, bool dialogWillAsk);

} // namespace Pelcor

#endif
