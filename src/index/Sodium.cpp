/*
 * Wraps libsodium behind QByteArray-based functions, each of which returns empty or false on
 * failure. Every public function first goes through init(), which runs sodium_init once per
 * process. Signing rebuilds the Ed25519 secret key from a 32-byte seed inside SecretKey, whose
 * destructor wipes it. The static_asserts tie the header's size constants to libsodium's.
 */
#include "Sodium.h"

#include <sodium.h>

namespace {
const unsigned char* bytes(QByteArrayView data)
{
    return reinterpret_cast<const unsigned char*>(data.data());
}

unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

// The secret key libsodium signs with: the seed followed by the public key. Kept only as long as a
// signature takes, and wiped after.
class SecretKey
{
public:
    // The key is derived from the seed on construction. ok() reports whether the seed had the
    // right length and the derivation succeeded. When it did not, m_key stays zero-filled.
    explicit SecretKey(QByteArrayView seed)
    {
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        m_ok = seed.size() == crypto_sign_SEEDBYTES
            && crypto_sign_seed_keypair(publicKey, m_key, bytes(seed)) == 0;
    }
    // The secret key is wiped on every exit path from signDetached, because its destructor runs
    // however the function returns.
    ~SecretKey() { sodium_memzero(m_key, sizeof m_key); }
    // Copying is disabled so that the secret key bytes exist in only one object, the one that
    // wipes them.
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    bool ok() const { return m_ok; }
    const unsigned char* get() const { return m_key; }

private:
    unsigned char m_key[crypto_sign_SECRETKEYBYTES] = {};
    bool m_ok = false;
};
} // namespace

// These fail the build if a header constant ever differs from libsodium's own size.
static_assert(Sodium::kSha256Bytes == crypto_hash_sha256_BYTES);
static_assert(Sodium::kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(Sodium::kSeedBytes == crypto_sign_SEEDBYTES);
static_assert(Sodium::kSignatureBytes == crypto_sign_BYTES);

bool Sodium::init()
{
    // 0 on the first success, 1 when it already ran; -1 only when it cannot run at all.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

QByteArray Sodium::sha256(QByteArrayView data)
{
    QByteArray digest(kSha256Bytes, Qt::Uninitialized);
    // On failure the caller gets an empty array, not the uninitialised 32-byte buffer.
    if (!init()
        || crypto_hash_sha256(bytes(digest), bytes(data), static_cast<unsigned long long>(data.size())) != 0)
        return QByteArray();
    return digest;
}

QByteArray Sodium::newSeed()
{
    if (!init())
        return QByteArray();
    QByteArray seed(kSeedBytes, Qt::Uninitialized);
    randombytes_buf(bytes(seed), static_cast<size_t>(seed.size()));
    return seed;
}

QByteArray Sodium::publicKeyOfSeed(QByteArrayView seed)
{
    if (!init() || seed.size() != kSeedBytes)
        return QByteArray();
    QByteArray publicKey(kPublicKeyBytes, Qt::Uninitialized);
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    const bool ok = crypto_sign_seed_keypair(bytes(publicKey), secretKey, bytes(seed)) == 0;
    // The secret half is needed only as an output of the keypair call, and it is wiped before
    // returning.
    sodium_memzero(secretKey, sizeof secretKey);
    return ok ? publicKey : QByteArray();
}

QByteArray Sodium::signDetached(QByteArrayView message, QByteArrayView seed)
{
    if (!init())
        return QByteArray();
    const SecretKey key(seed);
    if (!key.ok())
        return QByteArray();
    QByteArray signature(kSignatureBytes, Qt::Uninitialized);
    unsigned long long length = 0;
    // A signature is accepted only when the call succeeds and reports exactly crypto_sign_BYTES
    // written.
    if (crypto_sign_detached(bytes(signature), &length, bytes(message),
                             static_cast<unsigned long long>(message.size()), key.get())
            != 0
        || length != crypto_sign_BYTES)
        return QByteArray();
    return signature;
}

bool Sodium::verifyDetached(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey)
{
    // Wrong lengths are refused before libsodium sees the buffers, because it reads fixed sizes
    // from these pointers.
    if (!init() || signature.size() != kSignatureBytes || publicKey.size() != kPublicKeyBytes)
        return false;
    // libsodium itself refuses non-canonical signatures and public keys of small order.
    return crypto_sign_verify_detached(bytes(signature), bytes(message),
                                       static_cast<unsigned long long>(message.size()), bytes(publicKey))
        == 0;
}
