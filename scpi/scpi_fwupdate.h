// Firmware update: the archive check and the hand-off to the update script
// (DIAGnostic:FW:DATA receives the archive, DIAGnostic:FW:UPDate runs this).
//
// Archive format, as received into SCPI_FWUPDATE_ARCHIVE:
//
//   [ archive bytes (A >= 1) ][ signature (64 bytes) ][ magic "DFWSIG01" (8) ]
//
// The signature is a detached Ed25519 signature (RFC 8032, pure) over exactly
// the A archive bytes. It is checked against the public key in the setting
// file SCPI_FWUPDATE_KEY_FILE (PEM, "-----BEGIN PUBLIC KEY-----"); a unit
// without that file uses the built-in default key (the image holds it
// there). A sender produces the trailer with, for example:
//   openssl pkeyutl -sign -rawin -inkey release.pem -in a.tar -out a.sig
//   cat a.tar a.sig > upload; printf DFWSIG01 >> upload
//
// Only when the check passes is anything done: the ready and remote LEDs go
// off, both file systems are made writable, the archive file is rewritten to
// hold exactly the A verified bytes (from the copy that was checked, so a
// change to the file after the check cannot reach the script) and the update
// script SCPI_FWUPDATE_SCRIPT runs without a shell. Any failure of the check
// (no archive, shorter than the trailer, wrong magic, bad signature, no or
// unreadable key, wrong key type) answers -200 and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceRecord;

inline constexpr char SCPI_FWUPDATE_ARCHIVE[] = "/root/kandelwisp.tar";
inline constexpr char SCPI_FWUPDATE_SCRIPT[] = "/root/janitor.sh";
inline constexpr char SCPI_FWUPDATE_KEY_FILE[] = "/tolvane/dev/fwupdate_pubkey.pem";

inline constexpr char SCPI_FWUPDATE_MAGIC[] = "DFWSIG01";
constexpr size_t SCPI_FWUPDATE_MAGIC_SIZE = 8;
constexpr size_t SCPI_FWUPDATE_SIGNATURE_SIZE = 64;
constexpr size_t SCPI_FWUPDATE_TRAILER_SIZE = SCPI_FWUPDATE_SIGNATURE_SIZE + SCPI_FWUPDATE_MAGIC_SIZE;
// Largest archive file taken (trailer included); the check reads it whole.
constexpr size_t SCPI_FWUPDATE_MAX_SIZE = 48u * 1024u * 1024u;
// Largest key file taken.
constexpr size_t SCPI_FWUPDATE_KEY_MAX = 1024;

// The default public key that ships with the firmware (PEM text).
extern const char scpi_fwupdate_defaultPublicKey[];

// Splits a received file into its archive and signature: 0 and *archiveSize
// = A when the file ends in a signature and the magic and A >= 1; -200
// otherwise.
int32_t scpi_fwupdate_split(const uint8_t* file, size_t size, size_t* archiveSize);

// Verifies the Ed25519 signature of `archive` with the PEM public key
// `keyPem` (keyLength bytes, no terminator needed): 0 when it holds, -200 for
// a bad signature, an unreadable key or a key that is not Ed25519.
int32_t scpi_fwupdate_verifySignature(const uint8_t* archive, size_t archiveSize, const uint8_t* signature,
                                      const char* keyPem, size_t keyLength);

// Reads the public key setting file into key (room bytes); the default key
// when the file is missing. Answers the key's length, or -200 when the file
// exists but cannot be read or does not fit.
int32_t scpi_fwupdate_readPublicKey(char* key, size_t room);

// The whole of DIAGnostic:FW:UPDate: check, then the update sequence. 0, or
// -200 when the check failed (nothing ran) or the archive could not be put
// in place for the script.
int32_t scpi_fwupdate_run(DeviceRecord* device);
