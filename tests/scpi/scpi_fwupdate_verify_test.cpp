// DIAGnostic:FW:UPDate with real Ed25519 signatures (libcrypto): a good
// archive runs the update sequence in order; every failed check answers -200
// and runs nothing. The signing key is the test key of tests/data.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/tqstuff.h"
#include "platform/shell.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_fwupdate.h"
#include "scpi/scpi_parser.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/test_support.h"

namespace {

// A file that cannot be opened yields an empty string, which SetUp notices when no private key can
// be parsed from it.
std::string testData(const char* name) {
  // Not __FILE__: it is relative to the compiler's directory under ccache.
  std::ifstream in(std::string(DFW_TESTS_DIR) + "/data/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lets Key release its OpenSSL object on every way out of a test, including a failed ASSERT.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Text that is no PEM key gives an empty Key, so the caller has to test it. The BIO reads straight
// from pem without copying, which is fine because it is freed before the function returns.
Key privateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// A valid key unrelated to the test key, for the row where the signature is sound but the
// installed key is the wrong one.
Key freshKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return Key(key);
}

std::string publicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own memory, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string sign(EVP_PKEY* key, const std::string& message) {
  unsigned char signature[64];
  size_t length = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes the message whole and without a separate digest, hence the null digest and the
  // single EVP_DigestSign call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(signature), length);
}

// Layout is archive, 64 signature bytes, magic; the signature covers the archive alone. With the
// 24-byte archive_ the signature takes bytes 24 to 87 and the magic starts at 88.
std::string signedArchive(EVP_PKEY* key, const std::string& archive) {
  return archive + sign(key, archive) + SCPI_FWUPDATE_MAGIC;
}

// The LED fakes receive nothing but a DeviceRecord, so they find the running test's root through
// this pointer. It is valid only between SetUp and TearDown.
dfwtest::TempRoot* currentRoot = nullptr;

// The LED fakes write into the stand-in scripts' log, so one log shows the
// whole sequence in order.
void logLine(const char* line) {
  // Opened and closed for each line, so the text is in the file before the next script appends its
  // own.
  FILE* f = std::fopen(currentRoot->host("/var/log/commands").c_str(), "a");
  std::fprintf(f, "%s\n", line);
  std::fclose(f);
}
int32_t ledReadyOff(DeviceRecord*) {
  logLine("led ready off");
  return 0;
}
int32_t ledRemoteOff(DeviceRecord*) {
  logLine("led remote off");
  return 0;
}

// Lowest byte first on any host: 0x0102 becomes 02 01 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

class FwUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks and the parser pointer are globals that outlive a test, so they are saved before
    // anything below replaces them.
    savedHooks_ = scpi_execute_hooks;
    savedParser_ = parser;
    savedReady_ = Device_disableLedReady;
    savedRemote_ = Device_disableLedRemote;
    context_.device = Device_create();
    Device_init(context_.device);
    Device_disableLedReady = ledReadyOff;
    Device_disableLedRemote = ledRemoteOff;
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    currentRoot = &root_;
    key_ = privateKey(testData("fwupdate_TEST_ONLY_ed25519_private.pem"));
    // A fatal failure here skips the test body, but TearDown still runs and puts the globals back.
    ASSERT_TRUE(key_);
    // Makes the update check against the test key; without this file the built-in default key
    // applies.
    root_.write(SCPI_FWUPDATE_KEY_FILE, testData("fwupdate_TEST_ONLY_ed25519_public.pem"));
  }
  void TearDown() override {
    Device_disableLedReady = savedReady_;
    Device_disableLedRemote = savedRemote_;
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
    currentRoot = nullptr;
  }

  // Pops until code 0, which marks the empty queue. It also leaves the queue clean, so each table
  // row sees only its own errors.
  std::vector<int32_t> drainErrors() {
    std::vector<int32_t> codes;
    for (;;) {
      char text[128];
      int32_t code = 0;
      scpi_popErrorQueue(&context_.errorQueue, &code, text, sizeof text, nullptr);
      if (code == 0) return codes;
      codes.push_back(code);
    }
  }

  // *OPC? supplies the reply, and it is "1" whether the update ran or was refused. Callers must
  // therefore look at the error queue and the command log to tell the two apart.
  std::string update() {
    exectest::Link link(512, 512);
    return exectest::exchange(&link.rec, "DIAG:FW:UPD;*OPC?\n");
  }

  dfwtest::TempRoot root_;
  scpi_parser_context context_{};
  Key key_;
  // The explicit length keeps the NUL after the tenth character: 10 + 1 + 13 = 24 bytes. Without
  // it the string would end at the NUL, and no test would show that binary archives survive.
  const std::string archive_ = std::string("kandelwisp\0archive bytes", 24);

 private:
  scpi_execute_hooks_record savedHooks_{};
  scpi_parser_context* savedParser_ = nullptr;
  DeviceHook<int32_t(DeviceRecord*)> savedReady_ = nullptr;
  DeviceHook<int32_t(DeviceRecord*)> savedRemote_ = nullptr;
};

TEST_F(FwUpdate, GoodSignatureRunsTheSequenceWithTheVerifiedBytesOnly) {
  root_.write(SCPI_FWUPDATE_ARCHIVE, signedArchive(key_.get(), archive_));
  shell_historyClear();
  EXPECT_EQ(update(), "1\n");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  EXPECT_EQ(root_.commands(), "led ready off\nled remote off\nwrite_root\nwrite_tq\njanitor.sh\n");
  // The three shell commands are write_root, write_tq and janitor.sh. The LED lines come from the
  // fakes and do not pass through the shell.
  EXPECT_EQ(shell_historyCount(), 3u);
  char newest[kShellTextRoom];
  // Index 0 is the newest entry.
  ASSERT_EQ(shell_historyGet(0, newest, sizeof newest), 0);
  EXPECT_EQ(std::string(newest), "/root/janitor.sh");
  EXPECT_EQ(root_.read(SCPI_FWUPDATE_ARCHIVE), archive_);  // trailer gone
  EXPECT_FALSE(root_.exists(std::string(SCPI_FWUPDATE_ARCHIVE) + ".part"));
  // The update leaves both file systems writable, and that count outlives the test. Without giving
  // it back, a later update in this process would not log write_root and write_tq again.
  tqstuffProtectTq();
  tqstuffProtectRoot();
}

TEST_F(FwUpdate, ReceivedThroughFwDataThenUpdated) {
  exectest::Link link(512, 512);
  const std::string file = signedArchive(key_.get(), archive_);
  // Two little-endian words, 0 and the file size, precede the raw bytes. The next command follows
  // them with no separator, so it is recognised only if exactly that many bytes are taken as data.
  const std::string stream = "DIAG:FW:DATA\n" + le32(0) + le32(static_cast<uint32_t>(file.size())) + file +
                             "DIAG:FW:UPD;*OPC?\n";
  EXPECT_EQ(exectest::exchange(&link.rec, stream), "1\n");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  // The switches of FW:UPDate only count: FW:DATA left both file systems open.
  EXPECT_EQ(root_.commands(), "write_root\nwrite_tq\nled ready off\nled remote off\njanitor.sh\n");
  EXPECT_EQ(root_.read(SCPI_FWUPDATE_ARCHIVE), archive_);
  // FW:DATA and FW:UPDate each raised both counts, so each needs two releases.
  for (int i = 0; i < 2; ++i) {
    tqstuffProtectTq();
    tqstuffProtectRoot();
  }
}

TEST_F(FwUpdate, EveryFailedCheckAnswers200AndRunsNothing) {
  const std::string good = signedArchive(key_.get(), archive_);
  Key other = freshKey();
  std::string badSignature = good;
  // Byte 27 of the file, the fourth of the signature; archive and magic stay intact.
  badSignature[archive_.size() + 3] ^= 0x01;
  std::string changedArchive = good;
  // Turns the 'n' of the archive into 'N', so the length and the trailer still fit and only the
  // signature check can object.
  changedArchive[2] ^= 0x20;
  const struct {
    const char* name;
    std::string file;  // empty: no archive at all
    std::string key;   // empty: no key file (the default key)
  } rows[] = {
      {"bad signature", badSignature, ""},
      {"archive changed after signing", changedArchive, ""},
      {"no trailer", archive_, ""},
      {"truncated", good.substr(0, good.size() - 5), ""},
      {"only the trailer", good.substr(archive_.size()), ""},
      {"no archive", "", ""},
      {"wrong key", good, publicPem(other.get())},
      {"default key", good, "-"},
      {"key file not a key", good, "not a key\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from no archive, an empty log and the test public key, because the row
    // before may have changed all three.
    root_.remove(SCPI_FWUPDATE_ARCHIVE);
    root_.remove("/var/log/commands");
    if (!row.file.empty()) root_.write(SCPI_FWUPDATE_ARCHIVE, row.file);
    root_.write(SCPI_FWUPDATE_KEY_FILE, testData("fwupdate_TEST_ONLY_ed25519_public.pem"));
    // "-" removes the key file so the default key applies, an empty key keeps the test public key
    // written above, and other text replaces it.
    if (row.key == "-") {
      root_.remove(SCPI_FWUPDATE_KEY_FILE);
    } else if (!row.key.empty()) {
      root_.write(SCPI_FWUPDATE_KEY_FILE, row.key);
    }
    shell_historyClear();
    EXPECT_EQ(update(), "1\n");
    // Exactly one error per refused update, whichever check failed.
    EXPECT_EQ(drainErrors(), std::vector<int32_t>{-200});
    // The LED fakes write to this log too, so an empty one shows that the sequence did not even
    // begin.
    EXPECT_EQ(root_.commands(), "");
    EXPECT_EQ(shell_historyCount(), 0u);
    if (!row.file.empty()) {
      // A refused archive keeps its trailer; it is cut off only after the check succeeds.
      EXPECT_EQ(root_.read(SCPI_FWUPDATE_ARCHIVE), row.file);
    }
  }
}

// The "default key" row expects -200 and would get it from an unreadable key as well, so this test
// shows that the built-in text really parses as the right key type.
TEST(FwUpdateKey, DefaultKeyIsAnEd25519PublicKey) {
  // Length -1 makes OpenSSL read up to the terminating NUL.
  BIO* bio = BIO_new_mem_buf(scpi_fwupdate_defaultPublicKey, -1);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_id(key), EVP_PKEY_ED25519);
  EVP_PKEY_free(key);
}

}  // namespace
