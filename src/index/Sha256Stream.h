#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

struct crypto_hash_sha256_state;

/// SHA-256 over bytes fed in chunks, for checking a file while it is written or read (one pass
/// over the bytes, whatever their size). Not shared between threads while in use; a stream may be
/// moved to another thread between calls. A moved-from stream may only be destroyed or assigned to.
class Sha256Stream
{
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    /// Adds the next chunk.
    void addData(QByteArrayView chunk);
    /// The 32-byte digest of everything added since construction or the last reset(); the stream
    /// then starts over, as after reset().
    QByteArray result();
    /// Forgets what was added.
    void reset();

    /// The SHA-256 of a whole file, read in chunks; false, with a sentence in *error, when it
    /// cannot be read to its end.
    static bool ofFile(const QString& path, QByteArray& digest, QString* error);

private:
    std::unique_ptr<crypto_hash_sha256_state> m_state;
};
