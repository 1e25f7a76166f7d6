#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

/// An Ed25519 public key that release indexes are checked with, and its key file: one line
///
///     kv3-index-ed25519-public <64 lower-case hex digits>
///
/// (kv3-publish keygen --ed25519 writes it as ed25519-public.key). A key is known by its id: the
/// first 8 bytes of the SHA-256 of its 32 bytes, which the signature file names beside each
/// signature. A value type; a default-constructed key is not valid.
class IndexPublicKey
{
public:
    static constexpr int kKeyIdBytes = 8;
    static constexpr qsizetype kMaxFileBytes = 1024;

    IndexPublicKey() = default;

    /// A key from its 32 raw bytes; invalid when there are not 32.
    static IndexPublicKey fromBytes(QByteArrayView bytes);
    /// A key from the text of a key file; false, with a sentence in *error, when it is not one.
    static bool fromFileText(QByteArrayView text, IndexPublicKey& key, QString* error);
    /// A key from a key file on disk.
    static bool load(const QString& path, IndexPublicKey& key, QString* error);

    bool isValid() const { return m_bytes.size() == 32; }
    QByteArray bytes() const { return m_bytes; }
    QByteArray keyId() const { return m_keyId; }
    /// The key id as 16 hex digits, as tools and logs print it.
    QString keyIdText() const { return QString::fromLatin1(m_keyId.toHex()); }
    QByteArray fileText() const;

    static QByteArray keyIdOf(QByteArrayView publicKey);

private:
    QByteArray m_bytes;
    QByteArray m_keyId;
};
