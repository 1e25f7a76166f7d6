/*
 * Reads and writes Ed25519 public index keys. load caps the file, fromFileText checks the one-line
 * tag-and-hex form, and fromBytes builds the key and its id from the 32 raw bytes; fileText writes
 * the same form back.
 */
#include "IndexPublicKey.h"

#include "IndexText.h"
#include "Sodium.h"

#include <QFile>

namespace {
const QByteArray kTag = QByteArrayLiteral("kv3-index-ed25519-public ");
}

QByteArray IndexPublicKey::keyIdOf(QByteArrayView publicKey)
{
    // The id is the first kKeyIdBytes (8) bytes of the SHA-256 of the raw key, which keyIdText
    // shows as 16 hex digits.
    return Sodium::sha256(publicKey).left(kKeyIdBytes);
}

IndexPublicKey IndexPublicKey::fromBytes(QByteArrayView bytes)
{
    IndexPublicKey key;
    // Any other length leaves the key default-constructed, so isValid() is false and keyId() is
    // empty.
    if (bytes.size() == Sodium::kPublicKeyBytes) {
        key.m_bytes = bytes.toByteArray();
        key.m_keyId = keyIdOf(bytes);
    }
    return key;
}

bool IndexPublicKey::fromFileText(QByteArrayView text, IndexPublicKey& key, QString* error)
{
    // One line; its line feed may be missing, as after an edit by hand.
    QByteArrayView line = text;
    // Only one trailing line feed is removed; a carriage return or a second line leaves extra
    // bytes, and the hex field then fails on its length.
    if (line.endsWith('\n'))
        line.chop(1);
    QByteArray bytes;
    if (!line.startsWith(kTag)
        || !IndexText::decodeHex(line.sliced(kTag.size()), Sodium::kPublicKeyBytes, bytes)) {
        *error = QStringLiteral("not an Ed25519 public index key (one line \"%1<64 hex digits>\"; "
                                "kv3-publish keygen --ed25519 writes it as ed25519-public.key)")
                     .arg(QString::fromLatin1(kTag));
        return false;
    }
    key = fromBytes(bytes);
    return true;
}

bool IndexPublicKey::load(const QString& path, IndexPublicKey& key, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    // One byte past kMaxFileBytes is enough to tell a file at the cap from a larger one.
    const QByteArray text = file.read(kMaxFileBytes + 1);
    if (text.size() > kMaxFileBytes) {
        *error = QStringLiteral("%1 is too large for a key file").arg(path);
        return false;
    }
    QString problem;
    if (!fromFileText(text, key, &problem)) {
        *error = path + QStringLiteral(": ") + problem;
        return false;
    }
    return true;
}

QByteArray IndexPublicKey::fileText() const
{
    // encodeHex writes lower-case hex, the only spelling decodeHex accepts, so this text reads
    // back through fromFileText.
    return kTag + IndexText::encodeHex(m_bytes) + '\n';
}
