/*
 * Checks a received firmware archive and hands it to the update script. The file is read once into
 * memory, split from its trailer and verified against the key from the setting file or the
 * built-in one; the LEDs, the file systems and the archive file are touched only after that. The
 * bytes written back for the script come from the same memory that was verified, not from a second
 * read.
 */
#include "scpi/scpi_fwupdate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/device_fptrs.h"
#include "frame/staged_file.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"
#include "scpi/scpi_codes.h"

// Its private half is not kept anywhere in this project: units trust only
// archives signed by the holder of the release key that replaces it.
const char scpi_fwupdate_defaultPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAb+urSKcniRjUREwVne4bbgtO21D8S8wG+7KYFoFKq8c=\n"
    "-----END PUBLIC KEY-----\n";

namespace {

// The received file, read whole into memory of its own, so the bytes checked
// are the bytes handed on.
struct Received {
  uint8_t* data = nullptr;
  size_t size = 0;
  Received() = default;
  // Copying is barred because two owners of `data` would free it twice.
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  ~Received() { std::free(data); }
};

int32_t readArchive(Received* r) {
  const int fd = tqopen(SCPI_FWUPDATE_ARCHIVE, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    printd("scpi_fwupdate: no archive <%s>\n", SCPI_FWUPDATE_ARCHIVE);
    return SCPI_ERROR_EXECUTION;
  }
  struct stat st {};
  int32_t result = SCPI_ERROR_EXECUTION;
  // The checks use the open descriptor, so they describe the very file that is read below. The
  // size limit also bounds the allocation.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<unsigned long long>(st.st_size) <= SCPI_FWUPDATE_MAX_SIZE) {
    const size_t size = static_cast<size_t>(st.st_size);
    r->data = static_cast<uint8_t*>(std::malloc(size));
    size_t got = 0;
    // A read may deliver less than asked, so the loop goes on until `size` bytes are in. A file
    // that shrank meanwhile ends it early and fails the length test below; a failed allocation
    // skips it and fails there too.
    while (r->data != nullptr && got < size) {
      const ssize_t n = ::read(fd, r->data + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (r->data != nullptr && got == size) {
      r->size = size;
      result = 0;
    }
  } else {
    printd("scpi_fwupdate: archive is empty, too large or not a file\n");
  }
  ::close(fd);
  return result;
}

// The verified archive bytes replace the received file (trailer dropped)
// through a staged file beside it.
int32_t installVerified(const uint8_t* data, size_t size) {
  // The new content is staged first and takes the archive's name only at the commit; a failed
  // write is rolled back.
  staged_file f;
  staged_file_init(&f);
  if (staged_file_begin(&f, SCPI_FWUPDATE_ARCHIVE) != 0) return SCPI_ERROR_EXECUTION;
  if (staged_file_write(&f, data, size) != 0) {
    staged_file_rollback(&f);
    return SCPI_ERROR_EXECUTION;
  }
  if (staged_file_commit(&f, nullptr, nullptr) != 0) {
    printd("scpi_fwupdate: cannot put the verified archive in place\n");
    return SCPI_ERROR_EXECUTION;
  }
  return 0;
}

}  // namespace

int32_t scpi_fwupdate_split(const uint8_t* file, size_t size, size_t* archiveSize) {
  // Equality is refused too, which leaves at least one archive byte: with the 72-byte trailer, 73
  // bytes give A = 1.
  if (file == nullptr || size <= SCPI_FWUPDATE_TRAILER_SIZE) return SCPI_ERROR_EXECUTION;
  if (std::memcmp(file + size - SCPI_FWUPDATE_MAGIC_SIZE, SCPI_FWUPDATE_MAGIC, SCPI_FWUPDATE_MAGIC_SIZE) != 0) {
    return SCPI_ERROR_EXECUTION;
  }
  *archiveSize = size - SCPI_FWUPDATE_TRAILER_SIZE;
  return 0;
}

int32_t scpi_fwupdate_readPublicKey(char* key, size_t room) {
  if (key == nullptr || room == 0) return SCPI_ERROR_EXECUTION;
  // Zeroing the whole buffer keeps the key text NUL-terminated, since every accepted length is
  // below `room`.
  std::memset(key, 0, room);
  const int fd = tqopen(SCPI_FWUPDATE_KEY_FILE, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file selects the built-in key. Any other open error fails, so a key that is
    // installed but cannot be opened is not silently replaced by the default.
    if (errno != ENOENT) return SCPI_ERROR_EXECUTION;
    const size_t n = std::strlen(scpi_fwupdate_defaultPublicKey);
    if (n >= room) return SCPI_ERROR_EXECUTION;
    std::memcpy(key, scpi_fwupdate_defaultPublicKey, n);
    return static_cast<int32_t>(n);
  }
  size_t got = 0;
  bool ok = true;
  for (;;) {
    // A full buffer counts as too long even if the file ends exactly there: with room 1024 the
    // longest key taken is 1023 bytes.
    if (got == room) {
      ok = false;  // does not fit: no partial key is ever used
      break;
    }
    const ssize_t n = ::read(fd, key + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // An empty key file is an error as well and does not fall back to the default key.
  if (!ok || got == 0 || got >= room) return SCPI_ERROR_EXECUTION;
  return static_cast<int32_t>(got);
}

int32_t scpi_fwupdate_run(DeviceRecord* device) {
  Received received;
  size_t archiveSize = 0;
  char key[SCPI_FWUPDATE_KEY_MAX];
  int32_t keyLength = SCPI_ERROR_EXECUTION;
  // The order matters: each step uses what the one before produced, and || stops at the first
  // failure, so `archiveSize` and `keyLength` are set before the signature check reads them.
  if (readArchive(&received) != 0 || scpi_fwupdate_split(received.data, received.size, &archiveSize) != 0 ||
      (keyLength = scpi_fwupdate_readPublicKey(key, sizeof key)) <= 0 ||
      scpi_fwupdate_verifySignature(received.data, archiveSize, received.data + archiveSize, key,
                                    static_cast<size_t>(keyLength)) != 0) {
    printd("DIAG:FW:UPD: the archive failed its check, nothing is run\n");
    return SCPI_ERROR_EXECUTION;
  }
  printd("DIAG:FW:UPD: archive of %u bytes verified\n", static_cast<unsigned>(archiveSize));
  if (device_hookRegistered(Device_disableLedReady)) Device_disableLedReady(device);
  if (device_hookRegistered(Device_disableLedRemote)) Device_disableLedRemote(device);
  // Must precede installVerified, which writes the archive file anew.
  tqstuffWriteRoot();
  tqstuffWriteTq();
  if (installVerified(received.data, archiveSize) != 0) return SCPI_ERROR_EXECUTION;
  // The list ends with a null pointer, and the script gets no arguments beyond its own path.
  const char* const argv[] = {SCPI_FWUPDATE_SCRIPT, nullptr};
  tqstuffSystemArgv(argv);
  return 0;
}
