// Checking a Windows program's Authenticode signature, with OpenSSL, on any system.
#include "authenticode.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/path_text.hpp"
#include "platform/fs.hpp"

namespace kestrum::publish {

namespace {

// A launcher is a few megabytes; a file beyond this is not one.
constexpr std::uint64_t kMaxProgramBytes = 1ull << 30;

// Turns a free function into a deleter type. The function is a template argument, so the deleter
// holds no state and each alias below names its own matching free call. The templated operator
// deduces the pointer type, which lets one struct serve all the OpenSSL types here.
template <auto Free>
struct Freer {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Freer<PKCS7_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;

// Reads a little-endian number from the highest byte down, shifting each earlier byte in below:
// the bytes 0B 02 give 0x02, then 0x020b. It checks no bounds, so the caller must have shown that
// at + bytes lies inside b, and more than 4 bytes would not fit the result.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// OpenSSL's last reason, for a message; its queue is emptied.
std::string openssl_reason() {
    // ERR_get_error takes the earliest queued entry; the clear drops any that followed, so a later
    // message cannot pick up a leftover.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Where the PE32+ headers keep what the signature leaves out of its digest.
struct PeLayout {
    std::size_t checksum = 0;           // the optional header's CheckSum, 4 bytes
    std::size_t certificate_entry = 0;  // the certificate table's data directory entry, 8 bytes
    // File position and length of the certificate table. A table_size of 0 means unsigned. Being
    // 64 bits wide, the two 32-bit values read from the header can be added without wrapping.
    std::uint64_t table_offset = 0, table_size = 0;
};

// Success with a nonzero table_size promises that the checksum, the directory entry and the table
// lie inside the file in that order; read_signature and program_digest slice the file on the
// strength of it. With table_size 0 the offset has not been checked and must not be used.
Result<PeLayout> read_layout(std::string_view file) {
    // 64 bytes cover the whole DOS header, so the four bytes at 0x3c (60 to 63) can be read.
    if (file.size() < 64 || file.substr(0, 2) != "MZ") return fail("not a Windows program");
    const std::uint64_t pe = le(file, 0x3c, 4);
    // The signature, the file header, and the optional header up to the certificate entry's end.
    constexpr std::size_t kOptional = 24, kCertificateEntry = kOptional + 112 + 4 * 8;
    // The first test keeps the subtraction from wrapping. The second asks for 24 + 112 + 32 + 8 =
    // 176 bytes from pe on, which covers every header field read below. The explicit length 4 is
    // needed because the signature contains zero bytes. 0x20b is the PE32+ magic.
    if (pe > file.size() || file.size() - pe < kCertificateEntry + 8 || file.substr(pe, 4) != std::string_view("PE\0\0", 4) ||
        le(file, pe + kOptional, 2) != 0x20b) {
        return fail("not a Windows program with a PE32+ header");
    }
    PeLayout layout;
    layout.checksum = pe + kOptional + 64;
    layout.certificate_entry = pe + kCertificateEntry;
    // The optional header must be at least 168 + 8 - 24 = 152 bytes long, and the directory count
    // must exceed 4, because the certificate table is entry 4 counting from zero.
    if (le(file, pe + 20, 2) < kCertificateEntry + 8 - kOptional || le(file, pe + kOptional + 108, 4) <= 4) {
        return layout;  // no room for a certificate table: unsigned
    }
    // Unlike the other data directories, this one holds a plain file offset and not an address in
    // the loaded image, so it needs no mapping through the sections.
    layout.table_offset = le(file, layout.certificate_entry, 4);
    layout.table_size = le(file, layout.certificate_entry + 4, 4);
    if (layout.table_size == 0) return layout;
    // The table may not start before the end of its own directory entry; otherwise the length of
    // the third part in program_digest would wrap. The offset is compared with the file size
    // before it is subtracted from it.
    if (layout.table_offset < layout.certificate_entry + 8 || layout.table_offset > file.size() ||
        file.size() - layout.table_offset < layout.table_size) {
        return fail("its certificate table (" + std::to_string(layout.table_size) + " bytes at offset " +
                    std::to_string(layout.table_offset) + ") does not fit in the file");
    }
    return layout;
}

// The PKCS#7 signature of the first entry of the certificate table.
Result<Pkcs7Ptr> read_signature(std::string_view file, const PeLayout& layout) {
    constexpr std::uint32_t kRevision2 = 0x0200, kPkcsSignedData = 0x0002;
    const std::string_view table = file.substr(layout.table_offset, layout.table_size);
    if (table.size() < 8) return fail("its certificate table is too short for an entry");
    const std::uint32_t length = le(table, 0, 4);
    // The entry's length counts its own 8-byte header, so a length of 1008 leaves 1000 bytes of
    // signature. A value below 8 would wrap in the subtraction further down.
    if (length < 8 || length > table.size()) return fail("its certificate table's first entry does not fit in the table");
    if (le(table, 4, 2) != kRevision2 || le(table, 6, 2) != kPkcsSignedData) {
        return fail("its certificate table holds no Authenticode signature (not a PKCS#7 entry)");
    }
    const auto* der = reinterpret_cast<const unsigned char*>(table.data() + 8);
    // d2i_PKCS7 advances the pointer it is given, hence the separate der variable. The result is a
    // parsed copy that does not depend on the file's bytes.
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
    if (!p7) return fail("its signature cannot be read (" + openssl_reason() + ")");
    // The type is tested first because d is a union: d.sign means something only for signed data.
    if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
        return fail("its signature is not signed data");
    }
    return p7;
}

// The signed content: SpcIndirectDataContent, whose second element is the program's digest.
struct SignedDigest {
    std::string_view content;  // what the signer signed: the SEQUENCE's value, without its header
    const EVP_MD* md = nullptr;
    std::string digest;
};

// Walks the DER by hand: p only moves forward, and each step is bounded by the end of the element
// around it. The returned content is a view into memory that p7 owns, so p7 must outlive the
// result.
Result<SignedDigest> read_signed_digest(PKCS7* p7) {
    static constexpr char kIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
    PKCS7* inner = p7->d.sign->contents;
    const ObjectPtr expected(OBJ_txt2obj(kIndirectData, 1));
    // For a SEQUENCE, OpenSSL keeps the complete encoding, tag and length included, which is why
    // the walk starts by entering the outer sequence.
    if (!expected || inner->type == nullptr || OBJ_cmp(inner->type, expected.get()) != 0 || inner->d.other == nullptr ||
        inner->d.other->type != V_ASN1_SEQUENCE) {
        return fail("its signature signs no program digest (no SpcIndirectDataContent)");
    }
    const ASN1_STRING* seq = inner->d.other->value.sequence;
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    const unsigned char* const end = p + ASN1_STRING_length(seq);
    // Steps into the next element; false when it is not one of `tag` inside the bounds.
    auto enter = [](const unsigned char*& at, const unsigned char* limit, int tag, long& length) {
        int got_tag = 0, got_class = 0;
        // Moves at past the header to the first byte of the value and sets length to the value's
        // size. Bit 0x80 in the result reports an error.
        const int r = ASN1_get_object(&at, &length, &got_tag, &got_class, limit - at);
        return (r & 0x80) == 0 && got_tag == tag && got_class == V_ASN1_UNIVERSAL && length <= limit - at;
    };
    long length = 0;
    auto bad = [] { return fail("its signature's program digest cannot be read"); };
    if (!enter(p, end, V_ASN1_SEQUENCE, length)) return bad();
    SignedDigest out;
    // Taken while p stands just behind the outer header, since the signature covers the value
    // without its tag and length.
    out.content = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    const unsigned char* const content_end = p + length;
    if (!enter(p, content_end, V_ASN1_SEQUENCE, length)) return bad();  // SpcAttributeTypeAndOptionalValue
    // Entering an element passes only its header; adding the length skips its value too.
    p += length;
    if (!enter(p, content_end, V_ASN1_SEQUENCE, length)) return bad();  // DigestInfo
    const unsigned char* const info_end = p + length;
    if (!enter(p, info_end, V_ASN1_SEQUENCE, length)) return bad();  // AlgorithmIdentifier
    const unsigned char* const algorithm_end = p + length;
    const ObjectPtr algorithm(d2i_ASN1_OBJECT(nullptr, &p, algorithm_end - p));
    if (!algorithm) return bad();
    // Parameters may follow the algorithm's identifier, so p jumps to the end of the sequence
    // instead of staying where the identifier ended.
    p = algorithm_end;
    if (!enter(p, info_end, V_ASN1_OCTET_STRING, length)) return bad();
    out.digest.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    switch (OBJ_obj2nid(algorithm.get())) {
        case NID_sha256: out.md = EVP_sha256(); break;
        case NID_sha384: out.md = EVP_sha384(); break;
        case NID_sha512: out.md = EVP_sha512(); break;
        case NID_sha1: return fail("it is signed with a SHA-1 digest, which Windows no longer trusts: sign it with SHA-256");
        default: return fail("its signature's digest algorithm is not SHA-256, SHA-384 or SHA-512");
    }
    return out;
}

// The program's Authenticode digest: the whole file but its checksum, the certificate table's
// entry and the table itself.
Result<std::string> program_digest(std::string_view file, const PeLayout& layout, const EVP_MD* md) {
    const MdCtxPtr ctx(EVP_MD_CTX_new());
    const std::uint64_t table_end = layout.table_offset + layout.table_size;
    // With pe at 128, the checksum is at 216 and the directory entry at 296. If the table takes
    // 2000 bytes from 10000, the parts are 0 to 216, 220 to 296, 304 to 10000, and 12000 to the
    // end. Hashing that last part means data appended behind the table changes the digest.
    const std::string_view parts[] = {
        file.substr(0, layout.checksum),
        file.substr(layout.checksum + 4, layout.certificate_entry - layout.checksum - 4),
        file.substr(layout.certificate_entry + 8, layout.table_offset - layout.certificate_entry - 8),
        file.substr(table_end),
    };
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail("cannot hash: " + openssl_reason());
    for (const auto part : parts) {
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return fail("cannot hash: " + openssl_reason());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return fail("cannot hash: " + openssl_reason());
    // Raw bytes, not hex, so that check can compare them directly with the octet string from the
    // signature.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string subject_of(X509* cert) {
    const BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) return "(unnamed)";
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
    // freed on return.
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Links three proofs, each useless without the others: the recomputed digest ties the file to the
// signed content, the PKCS#7 check ties that content to the signer's key, and the chain ties the
// signer to a trusted authority.
Result<AuthenticodeSigner> check(std::string_view file, const std::optional<std::filesystem::path>& trusted) {
    KS_TRY_ASSIGN(const PeLayout layout, read_layout(file));
    // read_layout succeeds for an unsigned file, so this must come before anything that uses the
    // table's offset.
    if (layout.table_size == 0) return fail("it has no Authenticode signature");
    KS_TRY_ASSIGN(const Pkcs7Ptr p7, read_signature(file, layout));
    KS_TRY_ASSIGN(const SignedDigest signed_digest, read_signed_digest(p7.get()));
    KS_TRY_ASSIGN(const std::string digest, program_digest(file, layout, signed_digest.md));
    if (digest != signed_digest.digest) return fail("it was changed after it was signed (its digest does not match the signature)");

    // The signature over the signed content, by the certificate it names; the chain comes after.
    const StorePtr store(X509_STORE_new());
    if (!store) return fail("cannot check the signature: " + openssl_reason());
    // The BIO reads the bytes in place without copying them; p7 has to stay alive until the
    // verification is done.
    const BioPtr content(BIO_new_mem_buf(signed_digest.content.data(), static_cast<int>(signed_digest.content.size())));
    // PKCS7_NOVERIFY leaves out the certificate chain, so the store can still be empty here; it is
    // filled below for X509_verify_cert. PKCS7_BINARY keeps the content from being treated as
    // text.
    if (!content || PKCS7_verify(p7.get(), nullptr, store.get(), content.get(), nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) != 1) {
        return fail("its signature does not verify (" + openssl_reason() + ")");
    }
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
    if (signers == nullptr || sk_X509_num(signers) != 1) {
        sk_X509_free(signers);
        return fail("its signature names no single signer");
    }
    X509* signer = sk_X509_value(signers, 0);
    // Only the stack belongs to the caller. The certificate is still owned by p7, so signer
    // remains valid after this.
    sk_X509_free(signers);
    AuthenticodeSigner out{subject_of(signer)};

    if (trusted) {
        // A given file replaces the system's authorities and does not add to them, as only one of
        // the two branches loads the store.
        if (X509_STORE_load_file(store.get(), path_to_utf8(*trusted).c_str()) != 1) {
            return fail("cannot read the trusted authorities from " + path_to_utf8(*trusted) + " (" + openssl_reason() + ")");
        }
    } else if (X509_STORE_set_default_paths(store.get()) != 1) {
        return fail("cannot read the system's trusted authorities (" + openssl_reason() + ")");
    }
    const StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The certificates carried in the signature are passed as untrusted: they can serve as
    // intermediates in the chain, but only the store supplies trust.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1) {
        return fail("cannot check the signer's certificate: " + openssl_reason());
    }
    // Code signing has no purpose of its own here; its key usage is checked below.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    if (X509_verify_cert(ctx.get()) != 1) {
        // The reason comes from the context, not from the error queue, which is then emptied so
        // its entries do not surface in a later message.
        std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
        ERR_clear_error();
        return fail("its signer " + out.subject + " is not trusted (" + why + ")" +
                    (trusted ? "" : "; give the signer's authority with --ca"));
    }
    // The flag says whether the certificate has an extended key usage extension at all; the list
    // is consulted only if it does, and must then include code signing.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
        return fail("its signer " + out.subject + " has a certificate that is not for code signing");
    }
    return out;
}

}  // namespace

// The file is held in memory for the whole check, because the layout, table and digest steps work
// on views into it. The returned signer has its own copy of the subject.
Result<AuthenticodeSigner> verify_authenticode(const std::filesystem::path& program,
                                               const std::optional<std::filesystem::path>& trusted) {
    auto file = platform::read_file(program, kMaxProgramBytes);
    if (!file) return fail("cannot read " + path_to_utf8(program), std::move(file).error());
    return check(*file, trusted);
}

}  // namespace kestrum::publish
