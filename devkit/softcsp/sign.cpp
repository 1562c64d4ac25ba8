// Detached CMS signatures: content type and message digest first, then the caller's signed
// attributes, the signer's certificate included, the key's own algorithm as signature algorithm.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include "devkit/softcsp/der.hpp"
#include "devkit/softcsp/soft_csp.hpp"

using namespace softcsp;

namespace {

// Makes a CMS SignedData message in one pass over a single block of data. CryptSignMessage checks
// the arguments, the signer's key, the algorithms and the PIN state, then hashes the data, signs
// the encoded set of attributes and wraps everything in DER. Problems are raised as Error and
// leave through guarded as FALSE plus the last error. The private key comes from the provider
// cached on the signer's certificate, so a provider with an accepted PIN has to be there before
// the call.
constexpr const char* dataType = "1.2.840.113549.1.7.1";
constexpr const char* signedDataType = "1.2.840.113549.1.7.2";
constexpr const char* contentTypeAttribute = "1.2.840.113549.1.9.3";
constexpr const char* messageDigestAttribute = "1.2.840.113549.1.9.4";
constexpr const char* signingTimeAttribute = "1.2.840.113549.1.9.5";

// Values go in as complete DER elements, tag and length included; nothing is encoded here except
// the type and the wrapping.
Bytes attribute(const std::string& type, std::vector<Bytes> values) {
    return der::sequence({der::oid(type), der::set(std::move(values))});
}

// The attributes are passed whole, since EVP_DigestSign hashes and signs in one step. It runs
// twice: without a buffer to learn the size, then to produce the signature.
Bytes signedValue(EVP_PKEY* key, const EVP_MD* md, const Bytes& attributes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    std::size_t size = 0;
    // A key that cannot be set up or sized for signing is reported as badKeyset; only a failure of
    // the signing itself becomes badSignature.
    if (EVP_DigestSignInit(context.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, attributes.data(), attributes.size()) != 1) {
        throw Error{badKeyset};
    }
    Bytes value(size);
    if (EVP_DigestSign(context.get(), value.data(), &size, attributes.data(), attributes.size()) !=
        1) {
        throw Error{badSignature};
    }
    // The first call gives an upper bound and the second the real length, so any surplus bytes are
    // cut off.
    value.resize(size);
    return value;
}

Bytes contentDigest(const EVP_MD* md, const BYTE* data, DWORD size) {
    Bytes value(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_Digest(data, size, value.data(), &length, md, nullptr) != 1) {
        throw Error{badAlgorithm};
    }
    return value;
}

// One line per use of a private key: the document's SHA-256, then the certificate's thumbprint.
void logSignature(const BYTE* document, DWORD size, const Certificate& signer) {
    // With the variable unset or empty nothing is logged. A log that cannot be opened or written
    // does not fail the signature.
    const char* path = std::getenv("SOFTCSP_SIGN_LOG");
    if (path == nullptr || *path == 0) {
        return;
    }
    std::uint8_t hash[SHA256_DIGEST_LENGTH];
    SHA256(document, size, hash);
    // The line has a fixed length of 106 bytes: 64 lower-case hex digits, a space, 40 upper-case
    // hex digits and the line feed.
    const std::string line = hexOf(hash, sizeof hash, false) + " " +
                             hexOf(signer.sha1.data(), signer.sha1.size(), true) + "\n";
    // Append mode and a single write per line keep concurrent signers from overwriting each
    // other's entries.
    const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0) {
        return;
    }
    [[maybe_unused]] const auto written = ::write(file, line.data(), line.size());
    ::close(file);
}

// Names the signer inside SignerInfo. Given a null pointer, the i2d functions allocate the output
// themselves, so both buffers are owned here.
Bytes issuerAndSerial(X509* x509) {
    unsigned char* issuer = nullptr;
    const int issuerLength = i2d_X509_NAME(X509_get_issuer_name(x509), &issuer);
    unsigned char* serial = nullptr;
    const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(x509), &serial);
    Bytes result;
    if (issuerLength > 0 && serialLength > 0) {
        result = der::sequence(
            {Bytes(issuer, issuer + issuerLength), Bytes(serial, serial + serialLength)});
    }
    OPENSSL_free(issuer);
    OPENSSL_free(serial);
    // Tested only after both buffers are freed, so the throw does not leak whichever of them was
    // allocated.
    if (result.empty()) {
        throw Error{badTag};
    }
    return result;
}

// Flags the reference gives a signed message that the stand-in makes: the silent one only; the
// other documented ones (bare content, key identifier signer) are not offered here.
constexpr DWORD offeredMessageFlags = CRYPT_MESSAGE_SILENT_KEYSET_FLAG;
constexpr DWORD highestInnerContentType = 6; // CMSG_ENCRYPTED

void checkParameters(const CRYPT_SIGN_MESSAGE_PARA& parameters) {
    // Callers may pass the short structure or the full one. The fields at the end exist only in
    // the full one, so they are read only when cms is true; otherwise the read would run past the
    // caller's memory.
    const bool cms = parameters.cbSize == sizeof(CRYPT_SIGN_MESSAGE_PARA);
    // A null array is accepted with a count of zero and refused with any other count, because the
    // loops in CryptSignMessage index the arrays without looking again.
    if ((parameters.cbSize != signParaShortSize && !cms) ||
        (parameters.dwMsgEncodingType & PKCS_7_ASN_ENCODING) == 0 ||
        parameters.pvHashAuxInfo != nullptr || parameters.HashAlgorithm.pszObjId == nullptr ||
        (parameters.dwFlags & ~offeredMessageFlags) != 0 ||
        parameters.dwInnerContentType > highestInnerContentType ||
        (parameters.cMsgCert != 0 && parameters.rgpMsgCert == nullptr) ||
        (parameters.cAuthAttr != 0 && parameters.rgAuthAttr == nullptr) ||
        // Not offered by the stand-in.
        parameters.cMsgCrl != 0 || parameters.cUnauthAttr != 0 ||
        (cms && parameters.pvHashEncryptionAuxInfo != nullptr)) {
        throw Error{invalidArgument};
    }
}

} // namespace

SOFTCSP_EXPORT BOOL CryptSignMessage(CRYPT_SIGN_MESSAGE_PARA* parameters, BOOL detached,
                                     DWORD count, const BYTE* data[], DWORD sizes[], BYTE* output,
                                     DWORD* outputSize) {
    softcsp_noise("softcsp: signing\n");
    return guarded([&] {
        requireEngine();
        // Exactly one block is accepted. Its pointer must not be null, but its size may be zero.
        if (parameters == nullptr || outputSize == nullptr || count != 1 || data == nullptr ||
            sizes == nullptr || data[0] == nullptr) {
            throw Error{invalidArgument};
        }
        checkParameters(*parameters);
        Certificate& signer = certificateOf(parameters->pSigningCert);
        // keyPath is set only for certificates read from a directory with a .key file beside them,
        // so a certificate taken from a message ends here.
        if (signer.keyPath.empty()) {
            throw Error{noKeyProperty};
        }
        const Settings& settings = signer.settings;
        // The key decides the hash: a key of type 1.2.643.7.1.1.1.1 is accepted only with
        // 1.2.643.7.1.1.2.2. An empty result means that the key type is not in the table.
        const std::string hash = hashFor(signer.keyOID);
        if (hash.empty() || hash != parameters->HashAlgorithm.pszObjId) {
            throw Error{badAlgorithm};
        }
        // The signature algorithm, when named, must be the key's own.
        if (parameters->cbSize == sizeof(CRYPT_SIGN_MESSAGE_PARA) &&
            parameters->HashEncryptionAlgorithm.pszObjId != nullptr &&
            signer.keyOID != parameters->HashEncryptionAlgorithm.pszObjId) {
            throw Error{badAlgorithm};
        }
        // The configured failure comes after the argument and algorithm checks, so a wrong call
        // still gets its own error code.
        if (settings.signError != 0) {
            throw Error{settings.signError};
        }
        // Without a PIN entered through the cached provider the token would have to ask.
        const Provider* provider = signer.cached;
        // prompt never returns, so provider is not null below this block.
        if (provider == nullptr || !provider->pinAccepted) {
            prompt("CryptSignMessage", "the key's PIN was not entered",
                   (parameters->dwFlags & CRYPT_MESSAGE_SILENT_KEYSET_FLAG) != 0);
        }
        // When the check is put off until use, pinAccepted alone does not prove the PIN right, so
        // the stored one is compared here.
        if (settings.pinCheckedOnUse && provider->enteredPin != settings.pin) {
            throw Error{wrongPin};
        }
        const EVP_MD* md = EVP_get_digestbynid(OBJ_txt2nid(hash.c_str()));
        if (md == nullptr) {
            throw Error{badAlgorithm};
        }
        const bool sizing = output == nullptr;

        // A token signs in full whether or not the caller only asked for the size.
        if (settings.delayMs != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(settings.delayMs));
        }
        // The digest covers the bare data, without any OCTET STRING header, in detached and
        // attached messages alike.
        const Bytes digest = contentDigest(md, data[0], sizes[0]);
        std::vector<Bytes> attributes{
            attribute(contentTypeAttribute, {der::oid(dataType)}),
            attribute(messageDigestAttribute, {der::octets(digest.data(), digest.size())})};
        for (DWORD i = 0; i < parameters->cAuthAttr; ++i) {
            const CRYPT_ATTRIBUTE& extra = parameters->rgAuthAttr[i];
            std::vector<Bytes> values;
            for (DWORD k = 0; k < extra.cValue; ++k) {
                values.emplace_back(extra.rgValue[k].pbData,
                                    extra.rgValue[k].pbData + extra.rgValue[k].cbData);
            }
            attributes.push_back(attribute(extra.pszObjId, std::move(values)));
        }
        // Added before signing, so the signature still verifies and only the set of attributes
        // differs. Tag 0x17 is UTCTime, with a fixed value instead of the clock.
        if (settings.signature == "signingTime") {
            attributes.push_back(attribute(signingTimeAttribute,
                                           {der::element(0x17, {'2', '6', '0', '1', '0', '1', '0',
                                                                '0', '0', '0', '0', '0', 'Z'})}));
        }
        Bytes signedAttributes = der::set(std::move(attributes));
        Bytes value = signedValue(provider->key, md, signedAttributes);
        // Reached only when signing succeeded. Size queries and calls with too small a buffer are
        // logged too, because they have used the key.
        logSignature(data[0], sizes[0], signer);
        // Flips one bit in the middle, byte 32 of a 64-byte value. The length stays the same, so
        // the message still parses but does not verify.
        if (settings.signature == "corrupt") {
            value[value.size() / 2] ^= 0x01;
        }
        // CMS signs the attributes under their SET tag but stores them under the implicit tag [0].
        // The tag may change only after signing, and the length bytes stay valid.
        signedAttributes[0] = 0xA0;

        // Only the certificates listed by the caller are embedded; the signer's own is not added
        // automatically.
        std::vector<Bytes> certificates;
        for (DWORD i = 0; i < parameters->cMsgCert; ++i) {
            const Certificate& certificate = certificateOf(parameters->rgpMsgCert[i]);
            certificates.push_back(certificate.der);
        }
        const Bytes algorithm = der::sequence({der::oid(hash)});
        // Version 1 goes with a signer identified by issuer and serial number.
        Bytes signerInfo = der::sequence(
            {der::integer(1), issuerAndSerial(signer.x509), algorithm, signedAttributes,
             der::sequence({der::oid(signer.keyOID)}), der::octets(value.data(), value.size())});
        Bytes content = detached
                            ? der::sequence({der::oid(dataType)})
                            : der::sequence({der::oid(dataType),
                                             der::element(0xA0, der::octets(data[0], sizes[0]))});
        Bytes signedData =
            der::sequence({der::integer(1), der::set({algorithm}), content,
                           der::set(std::move(certificates), 0xA0), der::set({signerInfo})});
        const Bytes message =
            der::sequence({der::oid(signedDataType), der::element(0xA0, signedData)});

        if (sizing) {
            *outputSize = static_cast<DWORD>(message.size());
            return true;
        }
        // The needed size is reported along with the error and output is left untouched, so the
        // caller can retry with a larger buffer.
        if (*outputSize < message.size()) {
            *outputSize = static_cast<DWORD>(message.size());
            throw Error{errorMoreData};
        }
        std::memcpy(output, message.data(), message.size());
        *outputSize = static_cast<DWORD>(message.size());
        return true;
    });
}
