#include "Md5Sha256Hash.h"

#include <openssl/evp.h>

struct Md5Sha256Hash::Sha256Context
{
    Sha256Context()
        : context(EVP_MD_CTX_new())
    {
    }
    ~Sha256Context() { EVP_MD_CTX_free(context); }
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;

    EVP_MD_CTX* context;
};

Md5Sha256Hash::Md5Sha256Hash(bool withSha256)
    : m_md5(QCryptographicHash::Md5)
{
    if (!withSha256)
        return;
    m_sha256 = std::make_unique<Sha256Context>();
    m_sha256Failed = !m_sha256->context || EVP_DigestInit_ex(m_sha256->context, EVP_sha256(), nullptr) != 1;
}

Md5Sha256Hash::~Md5Sha256Hash() = default;

void Md5Sha256Hash::addData(QByteArrayView chunk)
{
    m_md5.addData(chunk);
    if (m_sha256 && !m_sha256Failed)
        m_sha256Failed = EVP_DigestUpdate(m_sha256->context, chunk.data(), size_t(chunk.size())) != 1;
}

QByteArray Md5Sha256Hash::md5()
{
    return m_md5.result();
}

QByteArray Md5Sha256Hash::sha256()
{
    if (!m_sha256 || m_sha256Failed)
        return QByteArray();
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_sha256->context, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1
        || length != 32) {
        m_sha256Failed = true;
        return QByteArray();
    }
    // The context is spent: a second call gets the empty answer of a failed one.
    m_sha256Failed = true;
    digest.truncate(int(length));
    return digest;
}
