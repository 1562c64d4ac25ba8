/* The CSP bridge: flat C functions, 1 for success and 0 for failure, with a per-thread error
 * state read right after a failure on the same thread. Buffers the bridge returns are released
 * only with kst_crypto_free. */
#ifndef KESTO_KST_CRYPTO_H
#define KESTO_KST_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per usable certificate; every pointer is valid only during the call. */
typedef void (*kst_crypto_certificate_callback)(const uint8_t* der, size_t der_length,
                                                const char* thumbprint, const uint32_t* name,
                                                size_t name_length, double valid_from,
                                                double valid_to, void* context);

/* Called once per GOST certificate with a linked key container, valid or not; `problem` is
 * null when the certificate could sign now, else the failure code of its check (validity,
 * chain) with its native code. */
typedef void (*kst_crypto_inspect_callback)(const char* thumbprint, const uint32_t* name,
                                            size_t name_length, double valid_from, double valid_to,
                                            const char* problem, uint32_t native, void* context);

int32_t kst_crypto_ready(void);
const char* kst_crypto_error(void);
uint32_t kst_crypto_native_error(void);
void kst_crypto_free(uint8_t* buffer, size_t length);

int32_t kst_crypto_certificates(kst_crypto_certificate_callback callback, void* context);

/* Checks every certificate as signing would, without touching a key. */
int32_t kst_crypto_inspect(kst_crypto_inspect_callback callback, void* context);

int32_t kst_crypto_sign(const uint8_t* document, size_t document_length, const char* thumbprint,
                        uint8_t* pin, size_t pin_length, const uint8_t* sha256,
                        size_t sha256_length, uint8_t** signature, size_t* signature_length);

int32_t kst_crypto_verify(const uint8_t* document, size_t document_length, const uint8_t* signature,
                          size_t signature_length, const char* thumbprint);

#ifdef __cplusplus
}
#endif

#endif
