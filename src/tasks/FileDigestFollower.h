#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>

// Hashes (MD5, and SHA-256 when asked for) a file on a thread of its own while the caller is still
// writing it: the thread reads what has been written so far, from the page cache, and waits for
// more. A large download is thus checked on another core during its transfer instead of being read
// back after it, and what is hashed is what the file holds, as a check after the transfer would
// read it.
//
// The caller owns the object on its own thread and tells it how far the file is written
// (written(), only ever growing) and when it is complete (finish()); digestReady() then follows
// through the caller's event loop. Destroying the object stops the hashing; nothing is emitted
// after that.
class FileDigestFollower : public QObject
{
    Q_OBJECT

public:
    // `fd` is the caller's descriptor of the file, opened for writing; the follower reads through a
    // descriptor of its own, opened on the same file.
    // With `withSha256`, the SHA-256 is taken in the same pass as the MD5.
    FileDigestFollower(int fd, QObject* parent = nullptr, bool withSha256 = false);
    ~FileDigestFollower() override;

    // The file holds at least `bytes` bytes now.
    void written(qint64 bytes);
    // The file is complete at `size` bytes.
    void finish(qint64 size);

Q_SIGNALS:
    // The MD5 of the file's first `size` bytes, as hexadecimal, and their SHA-256 (32 bytes; empty
    // when not asked for); both empty when the file could not be read to that size (the caller then
    // checks the file as it would without the follower).
    void digestReady(const QByteArray& hex, const QByteArray& sha256);

private:
    struct State;
    std::shared_ptr<State> m_state;
};
