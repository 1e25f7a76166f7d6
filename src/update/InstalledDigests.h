#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>

// MD5s of the installation's files, taken on a thread of its own while the run is still busy on
// the network (the product ini, its signature, the release index) and read by the plan, which
// would otherwise read every listed file only after those have come. On a mirror 50 ms away that
// wait is idle time, and the plan of a client of thousands of files spends most of its own time
// hashing them.
//
// start() walks the installation directory (subfolders too, links not followed, `skipDir` and
// everything below it left out) and hashes each regular file of at most kMaxFileBytes, up to
// kMaxFiles files and kMaxBytes bytes in all. stop() ends the walk after the file at hand and
// waits for it; only then may digestOf() be called, from any thread.
//
// A digest is kept with the identity the file had while it was read: device, inode, size,
// modification and status-change times, the same before and after the read (a file that changed
// meanwhile is left out). digestOf() gives it only for a file that still has that identity, so a
// file written since, even one whose modification time was put back, is hashed again by the plan
// as if nothing had been taken ahead. A write gets a time stamp only as fine as its file system's
// (whole seconds, or 2 s, on some), and a second write within the same step would leave the stamp
// as it was: a file written less than kSettledSeconds before it is read is therefore not taken.
class InstalledDigests
{
public:
    static constexpr int kMaxFiles = 100000;
    static constexpr qint64 kMaxBytes = qint64(1) << 30;
    // Bounds how long stop() may wait for the file at hand.
    static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;
    static constexpr int kSettledSeconds = 2;

    InstalledDigests(const QString& appRoot, const QString& skipDir);
    // Stops the walk and waits for it.
    ~InstalledDigests();
    InstalledDigests(const InstalledDigests&) = delete;
    InstalledDigests& operator=(const InstalledDigests&) = delete;

    // Starts the walk; once only.
    void start();
    // Ends the walk and waits for its thread; the digests taken so far stay.
    void stop();
    // The MD5 (16 bytes) taken of the file that `seen` (its stat()) describes; empty when none
    // was taken or the file has changed since. Only after stop().
    QByteArray digestOf(const struct stat& seen) const;
    // The walk has come to its end by itself (every file, or a limit).
    bool walkDone() const { return m_walkDone; }

    // Reads the regular file `path`, which `seen` describes, and takes its MD5 and, when asked,
    // SHA-256 (empty otherwise). False when it cannot be opened, is not the file `seen` describes,
    // or ends early. `after` receives its identity as the read ended.
    static bool digest(const QByteArray& path, const struct stat& seen, bool withSha256, QByteArray& md5,
                       QByteArray& sha256, struct stat* after = nullptr);

private:
    // One per installed file, up to kMaxFiles, in one array sorted by stop(): no allocation per file.
    struct Digest
    {
        dev_t device;
        ino_t inode;
        off_t size;
        struct timespec modified;
        struct timespec changed;
        std::array<char, 16> md5;
    };

    void walk();
    static bool sameTime(const struct timespec& a, const struct timespec& b);
    static bool sameIdentity(const struct stat& a, const struct stat& b);
    // Neither time stamp of `st` is within kSettledSeconds of `now` or after it.
    static bool settled(const struct stat& st, const struct timespec& now);

    const QString m_appRoot;
    const QString m_skipDir;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_walkDone {false};
    std::thread m_thread;
    // Written by the walk only; sorted by device and inode in stop(), read only after it.
    std::vector<Digest> m_digests;
};
