// The firmware archive's signature check with OpenSSL libcrypto.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>

#include "frame/tqdebug.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_fwupdate.h"

int32_t scpi_fwupdate_verifySignature(const uint8_t* archive, size_t archiveSize, const uint8_t* signature,
                                      const char* keyPem, size_t keyLength) {
  // The length limit protects the cast to int that BIO_new_mem_buf needs. `signature` must point
  // to 64 readable bytes, as its length is not passed.
  if (archive == nullptr || signature == nullptr || keyPem == nullptr || keyLength == 0 ||
      keyLength > static_cast<size_t>(INT_MAX)) {
    return SCPI_ERROR_EXECUTION;
  }
  BIO* bio = BIO_new_mem_buf(keyPem, static_cast<int>(keyLength));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  // The parsed key does not depend on the BIO, so it can go now; the OpenSSL free calls here
  // accept null.
  BIO_free(bio);
  int32_t result = SCPI_ERROR_EXECUTION;
  // Checking the type keeps a valid PEM key of another algorithm, such as RSA, from reaching the
  // verification.
  if (key == nullptr || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    printd("scpi_fwupdate: the public key is not an Ed25519 key\n");
  } else {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 is one-shot: no digest, the whole message at once.
    if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, signature, SCPI_FWUPDATE_SIGNATURE_SIZE, archive, archiveSize) == 1) {
      // Reached only when both calls gave exactly 1; OpenSSL may report errors as negative values,
      // which a plain truth test would accept.
      result = 0;
    } else {
      printd("scpi_fwupdate: bad signature\n");
    }
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return result;
}
