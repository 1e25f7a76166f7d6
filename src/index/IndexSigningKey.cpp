/*
 * Holds an Ed25519 signing key as its 32-byte seed. fromSeed derives the public half through
 * Sodium and leaves the key invalid when that fails. load and fromFileText read the one-line
 * private key file, fileText writes it back, and sign makes detached signatures only for a valid
 * key.
 */
#include "IndexSigningKey.h"

#include "IndexText.h"
#include "Sodium.h"

#include <QFile>

namespace {
const QByteArray kTag = QByteArrayLiteral("kv3-index-ed25519-private ");
}

IndexSigningKey IndexSigningKey::fromSeed(QByteArrayView seed)
{
    IndexSigningKey key;
    const QByteArray publicKey = Sodium::publicKeyOfSeed(seed);
    // An empty public key means Sodium refused the seed; the key then stays default and isValid()
    // is false.
    if (!publicKey.isEmpty()) {
        key.m_seed = seed.toByteArray();
        key.m_publicKey = IndexPublicKey::fromBytes(publicKey);
    }
    return key;
}

IndexSigningKey IndexSigningKey::generate()
{
    return fromSeed(Sodium::newSeed());
}

bool IndexSigningKey::fromFileText(QByteArrayView text, IndexSigningKey& key, QString* error)
{
    QByteArrayView line = text;
    // As with public key files, one trailing line feed is allowed and nothing else is stripped.
    if (line.endsWith('\n'))
        line.chop(1);
    QByteArray seed;
    if (!line.startsWith(kTag) || !IndexText::decodeHex(line.sliced(kTag.size()), Sodium::kSeedBytes, seed)) {
        *error = QStringLiteral("not an Ed25519 private index key (kv3-publish keygen --ed25519 writes it as "
                                "ed25519-private.key)");
        return false;
    }
    key = fromSeed(seed);
    if (!key.isValid()) {
        *error = QStringLiteral("the key cannot be used (libsodium refused it)");
        return false;
    }
    return true;
}

bool IndexSigningKey::load(const QString& path, IndexSigningKey& key, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray text = file.read(kMaxFileBytes + 1);
    QString problem;
    // The size test runs first, so for an oversized file fromFileText is never called and
    // `problem` stays empty, which selects the "too large" message.
    if (text.size() > kMaxFileBytes || !fromFileText(text, key, &problem)) {
        *error = path + QStringLiteral(": ")
            + (problem.isEmpty() ? QStringLiteral("too large for a key file") : problem);
        return false;
    }
    return true;
}

QByteArray IndexSigningKey::fileText() const
{
    return kTag + IndexText::encodeHex(m_seed) + '\n';
}

QByteArray IndexSigningKey::sign(QByteArrayView message) const
{
    // An invalid key yields an empty signature, which addSignature treats as failure.
    return isValid() ? Sodium::signDetached(message, m_seed) : QByteArray();
}
