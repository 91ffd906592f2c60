/*
 * Checks the crypto helpers in CUtils: MD5 hex digests against known values, the password
 * scrambler's round trip and output shape, and RSA encryption of login passwords under the
 * built-in public key. Where the build holds the login private key, ciphertexts are also decrypted
 * the way the backend does and must give back the plaintext. Builds without that key skip only the
 * decrypting part, after the public-key checks have run.
 */
#include "app/core/cutils.h"
#include "app/core/settings.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

using CommonUtils::CUtils;

namespace {

// The 64 base64 symbols plus '='. Scrambled text must stay inside this set except for its last
// character.
const std::string kRingSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// What the login service does with the password field, with this build's private key.
std::string decryptLikeTheBackend(const std::string& b64) {
    // Gives a marker text on failure, so EXPECT_EQ reports a readable mismatch instead of reading
    // an empty optional.
    return testsupport::decryptLoginPassword(b64, testsupport::buildLoginPrivateKey()).value_or("<decrypt failed>");
}

TEST(Md5Hex, KnownDigests) {
    const std::pair<const char*, const char*> table[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (auto& [text, digest] : table)
        EXPECT_EQ(CUtils::md5_hex(text), digest) << text;
}

// Passwords of 1 to 141 bytes (the longest whose saved form fits configure.ini) with every kind
// of last character.
TEST(Scrambler, RoundTripForEveryLengthAndTail) {
    // Tails: each ring symbol on its own, then punctuation, space, control bytes, high bytes and
    // one three-byte UTF-8 sequence.
    std::vector<std::string> tails;
    for (char c : kRingSymbols)
        tails.emplace_back(1, c);
    for (const char* t : {"!", " ", "~", "\x01", "\x7f", "\x80", "\xbf", "\xff", "\xe4\xb8\xad"})
        tails.emplace_back(t);
    for (size_t len = 1; len <= 141; ++len) {
        for (const auto& tail : tails) {
            // A tail longer than the password is skipped; the three-byte tail starts at length 3.
            if (tail.size() > len)
                continue;
            std::string password;
            // The filler cycles through the 12 bytes of the string until filler plus tail reach
            // len. For example, len 5 with tail "=" gives "?>~b=".
            for (size_t i = 0; password.size() + tail.size() < len; ++i)
                password += static_cast<char>("?>~bZ9+/ x\xc3\xa9"[i % 12]);
            password += tail;
            ASSERT_EQ(password.size(), len);
            const std::string scrambled = CUtils::scramble_password(password);
            ASSERT_EQ(CUtils::unscramble_password(scrambled), password) << "length " << len << " tail " << tail;
            // The last byte passes through unscrambled.
            ASSERT_EQ(scrambled.back(), password.back());
        }
    }
}

TEST(Scrambler, ShapeOfTheScrambledText) {
    // The length is the base64 length of the whole password plus one repeated last byte: 6 bytes
    // give 8+1=9, and 7 bytes give 12+1=13.
    EXPECT_EQ(CUtils::scramble_password("abc12Z").size(), 9u);
    EXPECT_EQ(CUtils::scramble_password("abc12Zq").size(), 13u);
    // Scrambling is deterministic, since the same input gives the same text.
    EXPECT_EQ(CUtils::scramble_password("pass?>word"), CUtils::scramble_password("pass?>word"));
    // Every symbol but the tail comes from the ring, and the key shifts it away from plain base64.
    const std::string s = CUtils::scramble_password("hunter2");
    for (size_t i = 0; i + 1 < s.size(); ++i)
        EXPECT_NE(kRingSymbols.find(s[i]), std::string::npos) << s;
    EXPECT_NE(s.substr(0, s.size() - 1), QByteArray("hunter2").toBase64().toStdString());
    EXPECT_EQ(s.back(), '2');
}

TEST(Scrambler, EmptyAndDamagedTexts) {
    EXPECT_EQ(CUtils::scramble_password(""), "");
    EXPECT_EQ(CUtils::unscramble_password(""), "");
    // Text with nothing before the tail yields nothing.
    EXPECT_EQ(CUtils::unscramble_password("x"), "");
    // Symbols outside the ring are still mapped into it: no crash, some text of bounded length.
    EXPECT_LE(CUtils::unscramble_password("!!!!@@@@####$$$$x").size(), 12u);
    EXPECT_LE(CUtils::unscramble_password(std::string("\xff\x00\x01\x02\x03z", 6)).size(), 3u);
}

TEST(RsaPublicEncrypt, BlocksAndRoundTripWithTheBackendKey) {
    const std::string pem = CUtils::login_public_key();
    ASSERT_FALSE(pem.empty());
    // A 2048-bit key gives 256-byte blocks, each carrying at most 245 plaintext bytes. One block
    // encodes to 344 base64 characters. For 246 bytes the two blocks are joined before encoding,
    // giving 684 characters rather than 2*344=688.
    const std::pair<size_t, size_t> table[] = {{1, 344}, {20, 344}, {245, 344}, {246, 684}, {490, 684}, {491, 1024}};
    std::vector<std::pair<std::string, std::string>> sent;
    for (auto& [plainLen, b64Len] : table) {
        std::string plain;
        for (size_t i = 0; i < plainLen; ++i)
            plain += static_cast<char>('a' + i % 26);
        const std::string enc = CUtils::rsa_public_encrypt(plain, pem);
        EXPECT_EQ(enc.size(), b64Len) << plainLen;
        sent.emplace_back(plain, enc);
    }
    // An empty plaintext gives an empty text, not a block of padding alone.
    EXPECT_EQ(CUtils::rsa_public_encrypt("", pem), "");
    // Padding is random: the same password never gives the same text twice.
    EXPECT_NE(CUtils::rsa_public_encrypt("pw", pem), CUtils::rsa_public_encrypt("pw", pem));
    if (!testsupport::buildDecryptsLogin())
        GTEST_SKIP() << testsupport::kNoLoginKey;
    for (const auto& [plain, enc] : sent)
        EXPECT_EQ(decryptLikeTheBackend(enc), plain) << plain.size();
}

// A failure must give an empty text, never a partial or shorter ciphertext.
TEST(RsaPublicEncrypt, UnusableKeyGivesNothingRatherThanAShorterText) {
    EXPECT_EQ(CUtils::rsa_public_encrypt("password", ""), "");
    EXPECT_EQ(
        CUtils::rsa_public_encrypt("password", "-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----\r\n"),
        "");
    // A key of another kind can't make PKCS #1 blocks.
    const std::string ecPem = "-----BEGIN PUBLIC KEY-----\n"
                              "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEMKBCTNIcKUSDii11ySs3526iDZ8A\n"
                              "iTo7Tu6KPAqv7D7gS2XpJFbZiItSs3m9+9Ue6GnvHw/GW2ZZaVtszggXIw==\n"
                              "-----END PUBLIC KEY-----\n";
    EXPECT_EQ(CUtils::rsa_public_encrypt("password", ecPem), "");
}

TEST(LoginPublicKey, IsTheBackendsPairWithExponentThree) {
    const std::string pem = CUtils::login_public_key();
    EXPECT_EQ(pem.size(), 460u);
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\r\n", 0), 0u);
    // The unique_ptr deleters free the BIO and the key on every exit, including a failed ASSERT.
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free_all);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* e = nullptr;
    // Reads the exponent through the EVP parameter interface. The BIGNUM it gives back is owned by
    // the test and freed below.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 3u);
    BN_free(e);
    if (!testsupport::buildDecryptsLogin())
        GTEST_SKIP() << testsupport::kNoLoginKey;
    // The round trip must work with this exact key, not just any RSA key.
    EXPECT_EQ(decryptLikeTheBackend(CUtils::rsa_public_encrypt("match", pem)), "match");
}

} // namespace
