#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <memory>
#include <optional>

// The MD5 of a stream of bytes and, when asked for, its SHA-256, both fed by one call per chunk:
// a file is checked against the product ini's MD5 and the release index's SHA-256 in one pass
// over its bytes. Both come from OpenSSL's libcrypto, which uses the processor's SHA instructions
// where it has them: SHA-256 at about 1.7 GB/s here, against 0.14 GB/s for the toolkit's own and
// 0.3 GB/s for libsodium's, and MD5 at 0.74 GB/s against the toolkit's 0.52 GB/s. A large download
// is hashed by a thread that follows the transfer (FileDigestFollower); with the toolkit's hashes
// that thread would fall behind the transfer and hold up the end of every large download. Where
// libcrypto offers no MD5 (a FIPS configuration), the toolkit's is used.
//
// One object per stream; not shared between threads while in use, but it may be moved to another
// thread between calls.
class Md5Sha256Hash
{
public:
    explicit Md5Sha256Hash(bool withSha256);
    ~Md5Sha256Hash();
    Md5Sha256Hash(const Md5Sha256Hash&) = delete;
    Md5Sha256Hash& operator=(const Md5Sha256Hash&) = delete;

    bool hasSha256() const { return m_sha256 != nullptr; }
    void addData(QByteArrayView chunk);
    // The 16-byte MD5 of everything added; call once.
    QByteArray md5();
    // The 32-byte SHA-256 of everything added, call once; empty when it was not asked for or
    // libcrypto failed (an empty digest never equals an expected one, so the check fails safe).
    QByteArray sha256();

private:
    class Context;

    std::unique_ptr<Context> m_md5;
    std::optional<QCryptographicHash> m_md5Fallback;
    std::unique_ptr<Context> m_sha256;
};
