// The saved-password scrambler and the login encryption of CommonUtils::CUtils.
#include "app/core/cutils.h"

#include "app/core/settings.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <mutex>
#include <vector>

// Resources of a static library must be pulled in by name, from the global namespace.
static void initLoginKeyResource() {
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(login_key); });
}

namespace CommonUtils {

namespace {

// The 64 base64 symbols and "=", in the program's own order; 65 is the modulus of every shift.
constexpr char kRing[] = "E60r3X7zpLs1AFZM5tHOV/B+SlYiRGPc=8WI9vbCUakTgdxqmDQnKe2fuyohjwN4J";
constexpr int kRingSize = 65;
static_assert(sizeof(kRing) - 1 == kRingSize, "the ring holds 65 symbols");

const int* ringPositions() {
    static const auto table = [] {
        std::unique_ptr<int[]> t(new int[256]);
        for (int i = 0; i < 256; ++i)
            t[i] = -1;
        for (int i = 0; i < kRingSize; ++i)
            t[static_cast<unsigned char>(kRing[i])] = i;
        return t;
    }();
    return table.get();
}

// The ring position of a symbol. A byte outside the ring (a password's last character, or a symbol
// of a damaged value) still gets a fixed position, so both directions agree and stay in the ring.
int ringPosition(unsigned char c) {
    int p = ringPositions()[c];
    return p >= 0 ? p : c % kRingSize;
}

struct Shift {
    int offset;
    std::string stream;
};

Shift shiftFor(char tail) {
    return Shift{ringPosition(static_cast<unsigned char>(tail)),
                 CUtils::md5_hex(settings().PASSWORD_SCRAMBLER_KEY + std::string(1, tail))};
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

} // namespace

std::string CUtils::md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1)
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string CUtils::scramble_password(const std::string& password) {
    // An empty password has no tail; it is stored as nothing and reads back as nothing.
    if (password.empty())
        return std::string();
    const char tail = password.back();
    const Shift shift = shiftFor(tail);
    std::string b64(4 * ((password.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()));
    b64.resize(static_cast<size_t>(n));
    std::string out;
    out.reserve(b64.size() + 1);
    for (size_t i = 0; i < b64.size(); ++i) {
        int j = ringPosition(static_cast<unsigned char>(b64[i]));
        int k = (j + static_cast<unsigned char>(shift.stream[i % 32]) + shift.offset) % kRingSize;
        out += kRing[k];
    }
    out += tail;
    return out;
}

std::string CUtils::unscramble_password(const std::string& scrambled) {
    if (scrambled.empty())
        return std::string();
    const char tail = scrambled.back();
    const Shift shift = shiftFor(tail);
    std::string b64;
    b64.reserve(scrambled.size() - 1);
    for (size_t i = 0; i + 1 < scrambled.size(); ++i) {
        int j = ringPosition(static_cast<unsigned char>(scrambled[i]));
        int k = (j - static_cast<unsigned char>(shift.stream[i % 32]) - shift.offset) % kRingSize;
        if (k < 0)
            k += kRingSize;
        b64 += kRing[k];
    }
    // The decoder takes whole groups of four.
    b64.resize(b64.size() / 4 * 4);
    if (b64.empty())
        return std::string();
    std::vector<unsigned char> raw(b64.size() / 4 * 3 + 1, 0);
    int n =
        EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n <= 0)
        return std::string();
    size_t len = 0;
    while (len < static_cast<size_t>(n) && raw[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(raw.data()), len);
}

std::string CUtils::rsa_public_encrypt(const std::string& plain, const std::string& publicKeyPem) {
    if (plain.empty())
        return std::string();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    if (!bio)
        return std::string();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return std::string();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return std::string();

    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    const size_t blockSize = k - 11;
    QByteArray cipher;
    std::vector<unsigned char> block(k);
    for (size_t at = 0; at < plain.size(); at += blockSize) {
        size_t len = std::min(blockSize, plain.size() - at);
        size_t outLen = block.size();
        // A missing block would send a different password, so one failure fails it all.
        if (EVP_PKEY_encrypt(ctx.get(), block.data(), &outLen,
                             reinterpret_cast<const unsigned char*>(plain.data() + at), len) != 1)
            return std::string();
        cipher.append(reinterpret_cast<const char*>(block.data()), static_cast<int>(outLen));
    }
    QByteArray b64 = cipher.toBase64();
    return std::string(b64.constData(), static_cast<size_t>(b64.size()));
}

std::string CUtils::login_public_key() {
    initLoginKeyResource();
    QFile file(QStringLiteral(":/ppkey/Resource/openssl-ppkey/brindleway_20211220pubkey.pem"));
    if (!file.open(QIODevice::ReadOnly))
        return std::string();
    QByteArray pem = file.readAll();
    return std::string(pem.constData(), static_cast<size_t>(pem.size()));
}

} // namespace CommonUtils
