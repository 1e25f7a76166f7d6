#pragma once

#include <QByteArray>
#include <QByteArrayView>

/// The one place that calls libsodium for signatures and hashes. Every function returns false
/// (or an empty array) where libsodium reports an error, so no library code or error convention
/// reaches the rest of the program. Thread-safe: libsodium is initialised once, on first use, by
/// whichever thread gets there first (sodium_init() is safe to call from several threads).
class Sodium
{
public:
    static constexpr int kSha256Bytes = 32;
    static constexpr int kPublicKeyBytes = 32;
    static constexpr int kSeedBytes = 32;
    static constexpr int kSignatureBytes = 64;

    /// Initialises libsodium; false when it cannot run here (no random source, say).
    static bool init();

    /// SHA-256 of `data`, 32 bytes.
    static QByteArray sha256(QByteArrayView data);

    /// A new random 32-byte Ed25519 seed; empty on failure.
    static QByteArray newSeed();
    /// The 32-byte public key of a seed; empty when the seed has the wrong length.
    static QByteArray publicKeyOfSeed(QByteArrayView seed);
    /// The detached 64-byte signature of `message` under the key made from `seed`; empty on failure.
    static QByteArray signDetached(QByteArrayView message, QByteArrayView seed);
    /// True exactly when `signature` is a valid Ed25519 signature of `message` by `publicKey`.
    /// Wrong lengths and keys of small order are refused, never passed on to the library.
    static bool verifyDetached(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey);
};
