/*
 * Computes SHA-256 incrementally over libsodium's streaming state, which sits behind a unique_ptr.
 * The constructor and reset() start a fresh state, and addData feeds it. result() finalises the
 * digest and starts over. ofFile drives one stream over a file in fixed-size reads.
 */
#include "Sha256Stream.h"

#include "Sodium.h"

#include <QFile>

#include <sodium.h>

namespace {
// The read size for ofFile is 256 KiB, and one buffer of that size is reused for every read.
constexpr qint64 kChunkBytes = 256 * 1024;
}

Sha256Stream::Sha256Stream()
    : m_state(std::make_unique<crypto_hash_sha256_state>())
{
    // Without this, the state would be uninitialised before the first addData.
    reset();
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::reset()
{
    // The hash needs no initialised library; init() only makes the later calls cheap.
    Sodium::init();
    crypto_hash_sha256_init(m_state.get());
}

void Sha256Stream::addData(QByteArrayView chunk)
{
    crypto_hash_sha256_update(m_state.get(), reinterpret_cast<const unsigned char*>(chunk.data()),
                              static_cast<unsigned long long>(chunk.size()));
}

QByteArray Sha256Stream::result()
{
    QByteArray digest(Sodium::kSha256Bytes, Qt::Uninitialized);
    crypto_hash_sha256_final(m_state.get(), reinterpret_cast<unsigned char*>(digest.data()));
    // Finalising consumes the state, so it is restarted to make the stream usable again.
    reset();
    return digest;
}

bool Sha256Stream::ofFile(const QString& path, QByteArray& digest, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    Sha256Stream stream;
    QByteArray buffer(kChunkBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), kChunkBytes);
        // A negative count is a read error. Zero is the end of the file, which ends the loop with
        // the digest of every byte read.
        if (n < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        if (n == 0)
            break;
        stream.addData(QByteArrayView(buffer.constData(), n));
    }
    digest = stream.result();
    return true;
}
