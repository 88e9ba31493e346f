/*
 * Checks the proof of a downloaded release, the decoding of keys and signatures from base64, and
 * the signature over a manifest's values. A ReleaseCheck is built from a key and an optional
 * signature, takes the bytes in order through update(), and finish() gives the SHA-256 digest and
 * whether the signature holds. Its results are compared with published vectors and with
 * libsodium's verification of the whole message. Signed manifests and the key for them come from
 * the test signing helpers.
 */
#include "update/verify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/testing/release_signing.hpp"
#include "util/base64.hpp"

namespace kv::update {
namespace {

// Turns each pair of digits into a byte, so "af82" gives 0xaf and 0x82. The bound i + 1 < size
// leaves out an odd last digit, and an empty text gives an empty vector.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A view of the text, not a copy, so the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds the bytes in uneven pieces, as a download delivers them.
ReleaseCheck::Outcome check_in_pieces(std::span<const std::uint8_t> bytes, const PublicKey& key,
                                      const std::optional<Signature>& sig) {
    ReleaseCheck check(key, sig);
    std::size_t step = 1;
    // The pieces are 1, 4, 13, 40 and so on bytes long. The position moves on by the old step
    // before the step grows, so they start at 0, 1, 5, 18 and 58 with no gap or overlap, and
    // std::min trims the last one. For an empty message the loop does not run, and finish() is
    // called without any update().
    for (std::size_t at = 0; at < bytes.size(); at += step, step = step * 3 + 1) {
        check.update(bytes.subspan(at, std::min(step, bytes.size() - at)));
    }
    return check.finish();
}

TEST(HexString, TwoLowerCaseDigitsPerByteInOrder) {
    // 0x00 and 0x0f show that a leading zero digit is kept.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(hex_string(bytes), "000fa0ff12345678");
    EXPECT_EQ(hex_string({}), "");
}

TEST(ReleaseCheck, Sha256MatchesTheFipsVectors) {
    struct Case {
        std::string message;
        std::string digest;
    };
    // The third message has 56 bytes. With SHA-256's padding byte and 8-byte length it needs 65,
    // one more than a block holds, so the padding spills into a second block. The last message
    // makes the pieces grow large.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    const PublicKey key = test::test_public_key();
    for (const auto& c : cases) {
        // Cut to 8 characters so that the message of a million letters does not flood a failure
        // report.
        SCOPED_TRACE(c.message.substr(0, 8));
        // Without a signature the digest is still computed.
        EXPECT_EQ(check_in_pieces(bytes_of(c.message), key, std::nullopt).sha256_hex, c.digest);
    }
}

TEST(ReleaseCheck, Ed25519AcceptsTheRfc8032Vectors) {
    struct Case {
        std::string secret, public_key, message, signature;
    };
    // The messages are 0, 1, 2 and 64 bytes long, all written in hex.
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
         "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
         "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
         "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
        {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6"
         "6431e0303dca179c138ac17ad9bef1177331a704"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.public_key);
        // The public key is the one the secret makes.
        PublicKey derived;
        // libsodium's secret key is 64 bytes, the 32-byte seed followed by the public key. The
        // table's secret is the seed alone.
        std::array<std::uint8_t, 64> secret;
        ASSERT_EQ(
            crypto_sign_seed_keypair(derived.data(), secret.data(), from_hex(c.secret).data()), 0);
        auto pk_bytes = from_hex(c.public_key);
        ASSERT_TRUE(std::equal(derived.begin(), derived.end(), pk_bytes.begin()));
        // Goes through the base64 text on purpose of decode_public_key, which takes no raw bytes,
        // so the decoder is shown to accept genuine keys as well.
        auto key = decode_public_key(base64::encode(pk_bytes));
        ASSERT_TRUE(key);

        auto message = from_hex(c.message);
        Signature sig;
        auto sig_bytes = from_hex(c.signature);
        // Relies on the table's signatures being 128 hex digits, which fill the 64 bytes of a
        // Signature exactly.
        std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
        EXPECT_TRUE(check_in_pieces(message, *key, sig).signature_valid);

        // One more zero byte makes it another message, so the same signature must fail, for the
        // empty message too.
        message.push_back(0);
        EXPECT_FALSE(check_in_pieces(message, *key, sig).signature_valid);
    }
}

// Our streamed check against libsodium's whole-message one, on signatures bent in the ways an
// attacker would bend them.
TEST(ReleaseCheck, AgreesWithLibsodiumOnForgedSignatures) {
    std::array<std::uint8_t, randombytes_SEEDBYTES> seed{};
    for (int round = 0; round < 32; ++round) {
        // The seed fixes both the message and the key pair, so every run tests the same 32 rounds
        // and a failure can be repeated by its round number.
        seed[0] = static_cast<std::uint8_t>(round);
        // Lengths run from 0 in steps of 97 up to 31 * 97 = 3007 bytes.
        std::vector<std::uint8_t> message(static_cast<std::size_t>(round) * 97);
        randombytes_buf_deterministic(message.data(), message.size(), seed.data());
        PublicKey pk;
        std::array<std::uint8_t, 64> sk;
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        Signature good;
        crypto_sign_detached(good.data(), nullptr, message.data(), message.size(), sk.data());

        std::vector<Signature> variants = {good};
        Signature bad_r = good;
        // The first 32 bytes of a signature are R and the last 32 are S. Over the 32 rounds the
        // changed bit visits each byte of R once, and the next variant does the same for S.
        bad_r[round % 32] ^= 0x01;
        variants.push_back(bad_r);
        Signature bad_s = good;
        bad_s[32 + round % 32] ^= 0x80;
        variants.push_back(bad_s);
        // S + L: the same point equation, but not the canonical scalar.
        Signature wide_s = good;
        static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                    0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                    0,    0,    0,    0,    0,    0,    0,    0,
                                                    0,    0,    0,    0,    0,    0,    0,    0x10};
        // Adds L to S byte by byte, lowest first: 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1. A
        // valid S is below L, and L is below 2^253, so the sum fits into the 32 bytes and no carry
        // is left over.
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            unsigned sum = wide_s[32 + i] + kOrder[i] + carry;
            wide_s[32 + i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
        variants.push_back(wide_s);
        Signature zero{};
        variants.push_back(zero);

        for (std::size_t v = 0; v < variants.size(); ++v) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " variant " << v);
            bool sodium = crypto_sign_verify_detached(variants[v].data(), message.data(),
                                                      message.size(), pk.data()) == 0;
            // The streamed check must give the same verdict as libsodium, whichever way that
            // falls.
            EXPECT_EQ(check_in_pieces(message, pk, variants[v]).signature_valid, sodium);
            // Variant 0 is the untouched signature. Without this line, two checks that both
            // refused everything would count as agreeing.
            EXPECT_EQ(sodium, v == 0);
        }
        // Another key's signature never verifies.
        PublicKey other = test::test_public_key();
        EXPECT_FALSE(check_in_pieces(message, other, good).signature_valid);
    }
}

TEST(Keys, TextsDecodeOnlyToValidKeysAndSignatures) {
    // 32 bytes make 44 base64 characters, the last of them padding, so the 43 characters used
    // below are the same text without it.
    const std::string key_text = base64::encode(test::test_public_key());
    EXPECT_EQ(decode_public_key(key_text), test::test_public_key());
    // Blanks and line ends around the text are allowed, as when a key is read from a file with a
    // final newline.
    EXPECT_EQ(decode_public_key(" \t" + key_text + "\n"), test::test_public_key());
    EXPECT_EQ(decode_public_key(""), std::nullopt);
    EXPECT_EQ(decode_public_key(key_text.substr(0, 43)), std::nullopt);  // no padding
    EXPECT_EQ(decode_public_key(base64::encode(std::vector<std::uint8_t>(31, 7))), std::nullopt);
    // 32 bytes, but not a point of the group: the identity, and y = 2 (not on the curve).
    std::vector<std::uint8_t> identity(32, 0);
    // The key is y in little-endian order, so this is y = 1.
    identity[0] = 1;
    EXPECT_EQ(decode_public_key(base64::encode(identity)), std::nullopt);
    std::vector<std::uint8_t> off_curve(32, 0);
    off_curve[0] = 2;
    EXPECT_EQ(decode_public_key(base64::encode(off_curve)), std::nullopt);

    // The test build carries the tests' key.
    EXPECT_EQ(release_public_key(), test::test_public_key());

    // Accepted although it signs nothing: decoding judges the form, and whether a signature holds
    // is left to the check itself. One byte fewer or more is refused.
    EXPECT_TRUE(decode_signature(base64::encode(std::vector<std::uint8_t>(64, 1))));
    EXPECT_FALSE(decode_signature(base64::encode(std::vector<std::uint8_t>(63, 1))));
    EXPECT_FALSE(decode_signature(base64::encode(std::vector<std::uint8_t>(65, 1))));
    // The URL alphabet writes the bytes fb fb fb as "-_v7" where the standard one has "+/v7", so
    // the right length does not help.
    EXPECT_FALSE(decode_signature(base64::encode_url(std::vector<std::uint8_t>(64, 0xfb))));
}

TEST(ManifestSignature, VerifiesOverTheValuesReceived) {
    UpdateInfo info = test::signed_manifest({.version_epoch = 1900000000,
                                             .version_display = "2030.03.17-1200",
                                             .filename = "x/karvelt.run",
                                             .bytes = "installer"});
    const PublicKey key = test::test_public_key();
    // The baseline: each refusal below means something only because the unchanged manifest passes.
    EXPECT_TRUE(manifest_signature_valid(info, key));

    // Members the signature does not cover may change; the ones it covers may not.
    UpdateInfo notes = info;
    notes.notes = "changed";
    notes.signature = "changed";
    EXPECT_TRUE(manifest_signature_valid(notes, key));
    // Edits a fresh copy each time, so changes do not add up and each verdict belongs to one edit.
    const auto changed = [&](auto edit) {
        UpdateInfo copy = info;
        edit(copy);
        return manifest_signature_valid(copy, key);
    };
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.size += 1; }));
    // The name is signed with its folder part, so the bare file name does not pass for it.
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.filename = "karvelt.run"; }));
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.version_epoch += 1; }));
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.version_display += " "; }));
    // Picks a digit that is sure to differ: 'a' becomes 'b', and anything else becomes 'a'.
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.sha256[0] = i.sha256[0] == 'a' ? 'b' : 'a'; }));
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.platform = Platform::KarveltWindows; }));
    // With no platform, signed_manifest_text gives no text, and the manifest counts as unsigned.
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.platform.reset(); }));
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.manifest_signature.reset(); }));
    // 64 bytes make 88 base64 characters with two of padding; dropping one leaves a text that is
    // incomplete.
    EXPECT_FALSE(changed([](UpdateInfo& i) { i.manifest_signature->pop_back(); }));
}

}  // namespace
}  // namespace kv::update
