#pragma once

#include "IndexPublicKey.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

/// An Ed25519 key pair that signs release indexes, and its private key file: one line
///
///     kv3-index-ed25519-private <64 lower-case hex digits of the 32-byte seed>
///
/// (kv3-publish keygen --ed25519 writes it as ed25519-private.key, mode 0600). The public half is
/// derived from the seed. A value type; a default-constructed key is not valid.
class IndexSigningKey
{
public:
    static constexpr qsizetype kMaxFileBytes = 1024;

    /// A new key pair from the system's random source; invalid when there is none.
    static IndexSigningKey generate();
    static bool fromFileText(QByteArrayView text, IndexSigningKey& key, QString* error);
    static bool load(const QString& path, IndexSigningKey& key, QString* error);

    bool isValid() const { return m_publicKey.isValid(); }
    const IndexPublicKey& publicKey() const { return m_publicKey; }
    QByteArray fileText() const;

    /// The detached 64-byte signature of `message`; empty when the key is invalid.
    QByteArray sign(QByteArrayView message) const;

private:
    static IndexSigningKey fromSeed(QByteArrayView seed);

    QByteArray m_seed;
    IndexPublicKey m_publicKey;
};
