#include "Md5Sha256Hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

// One libcrypto digest; failed() once any call has failed, and after its result was taken.
class Md5Sha256Hash::Context
{
public:
    explicit Context(const EVP_MD* type)
        : m_context(EVP_MD_CTX_new())
    {
        m_failed = !m_context || !type || EVP_DigestInit_ex(m_context, type, nullptr) != 1;
    }
    ~Context() { EVP_MD_CTX_free(m_context); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    bool failed() const { return m_failed; }
    void add(QByteArrayView chunk)
    {
        if (!m_failed)
            m_failed = EVP_DigestUpdate(m_context, chunk.data(), size_t(chunk.size())) != 1;
    }
    QByteArray result(int expectedLength)
    {
        if (m_failed)
            return QByteArray();
        QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
        unsigned int length = 0;
        const bool ok =
            EVP_DigestFinal_ex(m_context, reinterpret_cast<unsigned char*>(digest.data()), &length) == 1
            && int(length) == expectedLength;
        // The context is spent: a second call gets the empty answer of a failed one.
        m_failed = true;
        if (!ok)
            return QByteArray();
        digest.truncate(int(length));
        return digest;
    }

private:
    EVP_MD_CTX* m_context;
    bool m_failed = false;
};

namespace {
// libcrypto keeps an error state per thread that uses it, freed when the thread ends. Its default
// clean-up at exit removes the key that frees them before the toolkit's pools have ended their
// threads, and every thread that had hashed then leaves its state behind. Without that clean-up the
// states go with their threads, and what libcrypto holds for the process is reclaimed by its end.
void initialiseLibcrypto()
{
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)initialised;
}
} // namespace

Md5Sha256Hash::Md5Sha256Hash(bool withSha256)
{
    initialiseLibcrypto();
    m_md5 = std::make_unique<Context>(EVP_md5());
    if (m_md5->failed()) {
        m_md5.reset();
        m_md5Fallback.emplace(QCryptographicHash::Md5);
    }
    if (withSha256)
        m_sha256 = std::make_unique<Context>(EVP_sha256());
}

Md5Sha256Hash::~Md5Sha256Hash() = default;

void Md5Sha256Hash::addData(QByteArrayView chunk)
{
    if (m_md5)
        m_md5->add(chunk);
    else
        m_md5Fallback->addData(chunk);
    if (m_sha256)
        m_sha256->add(chunk);
}

QByteArray Md5Sha256Hash::md5()
{
    return m_md5 ? m_md5->result(16) : m_md5Fallback->result();
}

QByteArray Md5Sha256Hash::sha256()
{
    return m_sha256 ? m_sha256->result(32) : QByteArray();
}
