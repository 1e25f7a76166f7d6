#pragma once

#include "FTPSiteAccessData.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <functional>
#include <limits>

class QSettings;
class RandomGenerator;

// The mirror pool of one update run. It hands a mirror to every transfer that asks, chosen at random
// and weighted by the requests each mirror can still take, limits the transfers per mirror to its
// slots, counts errors and drops a mirror that fails too often. Mirrors only ever leave the pool,
// and error counts are never cleared, for the life of the pool.
//
// Requests in flight. A use slot is one connection, and it may carry several requests at once
// (sent back to back, answered in order), so that a mirror far away is kept busy with small files
// instead of costing a round trip each. Every mirror starts with one request per slot and earns
// more with good answers (noteGoodAnswer(), kCreditPerGoodAnswer more requests per answer: the
// depth triples every round trip where TCP's slow start doubles its window, since a request is a
// few KiB where a segment is one and a half, and a link 50 ms away then fills after three round
// trips instead of five), up to kMaxRequestsPerSlot per slot; a counted error takes it back to one per slot,
// so a mirror whose first answers are failures has answered at most one request per slot. A request joins a
// busy slot only when the bytes expected ahead of it there are below kQueuedBytesLimit, so that a small file
// does not wait behind a large one; an idle slot is always taken first. A server that does not answer
// requests in a row (stopPipelining()) keeps one request per slot. setSlotLimit() bounds the slots in use
// over the whole pool (the configured download streams).
//
// A transfer that finds nothing free waits (waitForRequest()) and is woken, in the order the
// waits began, once a request went back, a mirror earned more, or a mirror left.
//
// Lives on the GUI thread and is used only from it; no locks.
class Mirrors : public QObject
{
    Q_OBJECT

public:
    // An empty pool. `random` picks the mirrors; nullptr means the program's generator
    // (RandomGenerator::program()). A given generator is not owned and must outlive the pool.
    explicit Mirrors(QObject* parent, RandomGenerator* random = nullptr);

    // The most mirrors a pool takes from mirrors.ini; real lists name a handful.
    static constexpr int MaxMirrors = 1000;

    // Fills the pool from the mirrors.ini at `iniFile`, every URL completed with `version`. A
    // missing or empty file gives an empty pool; always returns true. Of a list longer than
    // MaxMirrors only the first MaxMirrors are taken, and message() says so.
    bool initDefault(QString iniFile, int version);
    // Fills the pool with the one alpha mirror named by group "Channel", key "alpha" of the
    // update.ini at `updateIniFile`. Emits fatalError() and returns false when that entry is
    // missing or empty.
    bool initAlpha(QString updateIniFile, int version);
    // Second half of initDefault(): reads the group of every mirror already listed and completes
    // its entry.
    void setDefaults(QSettings& settings, int version);

    // Asks for a mirror for one transfer:
    //  0: `mirror` is a copy of the chosen entry, whose use slot is already taken; give it back with
    //     releaseMirror() when the transfer ends.
    //  1: the pool is empty; the first such answer of a pool also emits message().
    //  2: every use slot is taken; ask again when another transfer has ended.
    // `mirror` is only written for result 0; its `slot` names the use slot the request went to.
    // `bytes` is what the request expects to bring (-1 when unknown: nothing waits behind it).
    int getRandomMirror(FTPSiteAccessData& mirror, qint64 bytes = -1);
    // Asks for one request on the named mirror, with the answers of getRandomMirror(): 0 taken, 1
    // the pool no longer holds that mirror (no message), 2 it can take no more now.
    int takeMirror(const QString& name, FTPSiteAccessData& mirror, qint64 bytes = -1);
    // Gives back one request of the named mirror, on use slot `slot` (as handed out) with the
    // `bytes` it was taken with; slot -1 gives back a whole slot. Unknown names are ignored.
    void releaseMirror(const QString& name, int slot = -1, qint64 bytes = -1);
    // Counts an error against the named mirror and removes it, with a message(), once its errors
    // exceed its allowance; below that, the mirror goes back to one request per slot. Unknown
    // names are ignored.
    void addMirrorError(const QString& name);
    // The named mirror answered a request well: it may have one more under way.
    void noteGoodAnswer(const QString& name);
    // The named mirror's server does not answer requests sent in a row: from now on one request
    // per slot, with a message() the first time. No error is counted.
    void stopPipelining(const QString& name);
    // The most slots in use at once over all mirrors; no limit by default.
    void setSlotLimit(int limit);
    // A transfer from the named mirror received `bytes`; bytesDelivered() sums them per mirror, so
    // that a transfer still waiting for its answer can tell that the mirror is busy with others.
    void noteDelivery(const QString& name, qint64 bytes);
    qint64 bytesDelivered(const QString& name) const;
    // Requests under way on the named mirror; 0 for an unknown name.
    int requestsInFlight(const QString& name) const;
    // Calls `wake` once from the event loop when a request may be free again (see the class
    // comment); a waiter asks again from there and waits anew if it finds none. A waiter that
    // is destroyed is forgotten.
    void waitForRequest(QObject* waiter, std::function<void()> wake);
    // Forgets the wait of `waiter`, if any.
    void stopWaiting(QObject* waiter);

    // Requests one slot may carry at once: enough to keep a link of 100 Mbit/s busy 100 ms away
    // with files of a few KiB over a handful of slots, and few enough that a connection which
    // fails costs little to ask again.
    static constexpr int kMaxRequestsPerSlot = 32;
    static constexpr int kCreditPerGoodAnswer = 2;
    // A request waits in line on a busy slot only behind less than this many expected bytes.
    static constexpr qint64 kQueuedBytesLimit = 512 * 1024;
    // Removes the named mirror at once, without a message; its use slots vanish with it.
    void removeMirror(const QString& name);
    // Position of the first entry with exactly this name, or -1.
    int getMirrorIndex(const QString& name);
    // Sum of the use slots and of the slots in use over all mirrors.
    void calcUseStats(int& slots, int& used);

    // The named mirror's connections were given up (one stopped taking requests): requests sent
    // to it before this call may sit on them unanswered. connectionEpoch() counts such calls.
    void renewConnections(const QString& name) { ++m_connectionEpochs[name]; }
    int connectionEpoch(const QString& name) const { return m_connectionEpochs.value(name); }
    // Numbers the requests sent to the named mirror, 1 up, in the order they were sent.
    qint64 noteRequestSent(const QString& name) { return ++m_requestsSent[name]; }
    // Request number `request` of the named mirror has had its response head.
    void noteAnswerBegun(const QString& name, qint64 request);
    // The highest number of a request of the named mirror that has had its response head; 0 for none.
    qint64 newestAnsweredRequest(const QString& name) const { return m_newestAnswered.value(name); }

    // How fast a transfer from the named mirror has been bringing its file, in bytes per second
    // (a transfer's own average since its first byte); the pool keeps a running mean per mirror.
    void noteTransferRate(const QString& name, double bytesPerSecond);
    // The mirror still in the pool, other than `exclude`, with a free use slot, whose transfers
    // have run at least `factor` times `bytesPerSecond`: the fastest such one, with its rate in
    // *rate; empty when there is none.
    QString fasterMirror(const QString& exclude, double bytesPerSecond, double factor, double* rate) const;
    // A transfer was moved away from the named mirror because it ran far slower than another; at
    // the kMaxMovesAway-th the mirror is asked for nothing more in this run: it leaves the pool,
    // with a message(), and no error is counted (it answered, just slowly). True when it left.
    bool movedAway(const QString& name);
    static constexpr int kMaxMovesAway = 3;

    // The entries, in the order they were read.
    QVector<FTPSiteAccessData> mirrors;
    // The empty-pool message has been sent; never cleared.
    bool noMirrorsReported = false;

Q_SIGNALS:
    // The update cannot go on (only the missing alpha entry).
    void fatalError(QString errorMessage);
    // A line for the log.
    void message(QString message);

private:
    // The use slot of `entry` a request of `bytes` may go to, or -1; `slotsUsed` is slotsInUse().
    int freeSlot(const FTPSiteAccessData& entry, qint64 bytes, int slotsUsed) const;
    // Requests `entry` can still take now; 0 when it can take none of `bytes`.
    int freeRequests(const FTPSiteAccessData& entry, qint64 bytes, int slotsUsed) const;
    int slotsInUse() const;
    // The first entry with exactly this name, or nullptr.
    FTPSiteAccessData* entryNamed(const QString& name);
    // The slots of `entry` that can be in use at once: its own, within the pool's limit.
    int usableSlots(const FTPSiteAccessData& entry) const;
    // Takes a request of `bytes` on `entry` (which must have a free slot) and copies it out.
    void take(FTPSiteAccessData& entry, qint64 bytes, FTPSiteAccessData& mirror, int slotsUsed);
    void wakeLater();
    void wakeWaiters();

    struct Waiter
    {
        QPointer<QObject> object;
        std::function<void()> wake;
    };
    QList<Waiter> m_waiters;
    bool m_wakeQueued = false;
    int m_slotLimit = std::numeric_limits<int>::max();

    struct Rate
    {
        double bytesPerSecond = 0;
        int samples = 0;
    };

    RandomGenerator* m_random;
    QHash<QString, Rate> m_rates;
    QHash<QString, int> m_connectionEpochs;
    QHash<QString, int> m_movesAway;
    QHash<QString, qint64> m_delivered;
    QHash<QString, qint64> m_requestsSent;
    QHash<QString, qint64> m_newestAnswered;
};
