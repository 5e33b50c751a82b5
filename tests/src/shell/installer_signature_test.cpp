#include "installer_signature.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "basis/Text.h"
#include "support/RecordingLogger.h"
#include "support/update_fixtures.h"
#include "update_platform.hpp"
#include "update_version.hpp"
#include "varno/global_defaults.hpp"

namespace {

using namespace varno::test::update;

std::string SigTrailer(uint32_t length, const char* magic = "VSIG") {
  std::string t;
  t += static_cast<char>(length >> 24);
  t += static_cast<char>(length >> 16);
  t += static_cast<char>(length >> 8);
  t += static_cast<char>(length);
  return t + std::string(magic, 4);
}

TEST(InstallerSignature, TrailerRules) {
  struct Case {
    std::string trailer;
    uint64_t file_size;
    bool valid;
    uint64_t payload_size;
  };
  const Case cases[] = {
      {SigTrailer(100), 1000, true, 892},
      {SigTrailer(100), 108, true, 0},   // empty payload
      {SigTrailer(100), 107, false, 0},  // the signature would reach into nothing
      {SigTrailer(0), 1000, false, 0},
      {SigTrailer(max_installer_signature_bytes), max_installer_signature_bytes + 8, true, 0},
      {SigTrailer(max_installer_signature_bytes + 1), uint64_t{1} << 30, false, 0},
      {SigTrailer(0xffffffffu), uint64_t{1} << 40, false, 0},
      {SigTrailer(100, "VSIH"), 1000, false, 0},
      {SigTrailer(100, "vsig"), 1000, false, 0},
      {SigTrailer(100).substr(0, 7), 1000, false, 0},
      {SigTrailer(100), 7, false, 0},
  };
  for (const auto& c : cases) {
    const auto location = parse_installer_trailer(c.trailer, c.file_size);
    ASSERT_EQ(location.has_value(), c.valid) << c.file_size;
    if (location) {
      EXPECT_EQ(location->payload_size, c.payload_size);
      EXPECT_EQ(location->payload_size + location->signature_size + installer_trailer_bytes,
                c.file_size);
    }
  }

  const std::string file = WithSignature("payload", "SIG");
  const auto parts = split_signed_installer(file);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->payload, "payload");
  EXPECT_EQ(parts->signature, "SIG");
  EXPECT_FALSE(split_signed_installer("VSIG"));
  EXPECT_FALSE(split_signed_installer(WithSignature("payload", "SIG").substr(1) + "x"));
}

TEST(InstallerSignature, DerElementSize) {
  struct Case {
    std::string bytes;
    size_t size;
  };
  const Case cases[] = {
      {std::string("\x30\x03\x02\x01\x05", 5), 5},
      {std::string("\x30\x03\x02\x01\x05\x00", 6), 5},  // a byte after it
      {std::string("\x30\x04\x02\x01\x05", 5), 0},      // content cut short
      {std::string("\x30\x81\x02\x05\x00", 5), 5},      // long form
      {std::string("\x30\x82\x00\x02\x05\x00", 6), 6},
      {std::string("\x30\x80\x05\x00\x00\x00", 6), 0},  // indefinite (BER)
      {std::string("\x30\x85\x00\x00\x00\x00\x00", 7), 0},  // five length bytes
      {std::string("\x30\x84\xff\xff\xff\xff", 6), 0},
      {std::string("\x1f\x81\x01\x01\x00", 5), 5},  // high tag number
      {std::string("\x1f\x81", 2), 0},
      {std::string("\x30", 1), 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(der_element_size(c.bytes), c.size) << basis::HexEncode(c.bytes);
    EXPECT_EQ(is_single_der_element(c.bytes), c.size != 0 && c.size == c.bytes.size());
  }
}

TEST(InstallerSignature, ProductVersionLine) {
  struct Case {
    std::string payload;
    uint64_t version;
  };
  const Case cases[] = {
      {"#!/bin/sh\n# product-version: 2.3.0.50\nexit 0\n", 0x0002000300000032ull},
      {"#!/bin/sh\r\n# product-version: 2.4.0.0\r\nexit 0\r\n", 0x0002000400000000ull},
      {"# product-version: 2.3.0.49", 0x0002000300000031ull},
      {"#!/bin/sh\n# product-version: 2.3.0.50\n# product-version: 9.0.0.0\n",
       0x0002000300000032ull},
      {"#!/bin/sh\n#  product-version: 2.3.0.50\n", 0},
      {"#!/bin/sh\necho '# product-version: 2.3.0.50'\n", 0},
      {"#!/bin/sh\n# product-version: 2.3.0\n", 0},
      {"#!/bin/sh\n# product-version: 2.3.0.65536\n", 0},
      {"#!/bin/sh\n# product-version: 2.3.0.50 \n", 0},
      {"#!/bin/sh\nexit 0\n", 0},
      {"", 0},
      {std::string(installer_version_scan_bytes, '\n') + "# product-version: 2.3.0.50\n", 0},
      {std::string(installer_version_scan_bytes - 40, '\n') + "# product-version: 2.3.0.50\n",
       0x0002000300000032ull},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_installer_product_version(c.payload), c.version) << c.payload.size();
}

class InstallerCheck : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki().ok()) << pki().log(); }
  static const TestPki& pki() { return TestPki::get(); }
  installer_trust trust() const { return installer_trust{pki().rootCa(), ""}; }

  std::string payload_ = RecordingInstaller("2.3.0.50", "/nonexistent/record");
  varno::test::TempDir dir_{"varno-installer-check"};
};

TEST_F(InstallerCheck, SignersAndCorruptions) {
  const std::string good = WithSignature(payload_, pki().sign(payload_, "good-signer"));
  std::string tampered = good;
  tampered[20] ^= 0x01;
  std::string appended = payload_ + "x";
  appended = WithSignature(appended, pki().sign(payload_, "good-signer"));
  std::string bad_der = good;
  bad_der[payload_.size() + 2] ^= 0x55;  // inside the signature's DER header
  const std::string signature = pki().sign(payload_, "good-signer");
  // Bytes after the DER inside the region the trailer covers: they would run
  // as part of the installer without being signed.
  const std::string appended_to_signature = WithSignature(payload_, signature + "\nrm -rf ~\n");
  const std::string zero_after_signature = WithSignature(payload_, signature + std::string(1, '\0'));

  struct Case {
    const char* name;
    std::string file;
    installer_check_step step;
    long status;  // checked when not 0 (positive: any OpenSSL reason)
  };
  const Case cases[] = {
      {"good", good, installer_check_step::passed, 0},
      {"korvane", WithSignature(payload_, pki().sign(payload_, "korvane-signer")),
       installer_check_step::passed, 0},
      {"name from OU", WithSignature(payload_, pki().sign(payload_, "ou-signer")),
       installer_check_step::passed, 0},
      {"name from O", WithSignature(payload_, pki().sign(payload_, "o-signer")),
       installer_check_step::passed, 0},
      {"wrong name", WithSignature(payload_, pki().sign(payload_, "wrong-name-signer")),
       installer_check_step::signer_not_accepted, 0},
      {"no name", WithSignature(payload_, pki().sign(payload_, "nameless-signer")),
       installer_check_step::signer_name_size, 0},
      {"no code-signing usage", WithSignature(payload_, pki().sign(payload_, "no-usage-signer")),
       installer_check_step::signature, installer_status_not_code_signing},
      {"under a TLS-only CA", WithSignature(payload_, pki().sign(payload_, "under-tls-ca-signer")),
       installer_check_step::signature, installer_status_not_code_signing},
      {"under a code-signing CA",
       WithSignature(payload_, pki().sign(payload_, "under-code-ca-signer")),
       installer_check_step::passed, 0},
      {"bytes after the signature", appended_to_signature, installer_check_step::query_object, 0},
      {"zero after the signature", zero_after_signature, installer_check_step::query_object, 0},
      {"other root", WithSignature(payload_, pki().sign(payload_, "other-ca-signer")),
       installer_check_step::signature, 1},
      {"tampered payload", tampered, installer_check_step::signature, 1},
      {"payload grown", appended, installer_check_step::signature, 1},
      {"truncated trailer", good.substr(0, good.size() - 3), installer_check_step::signature,
       installer_status_unsigned},
      {"unsigned", payload_, installer_check_step::signature, installer_status_unsigned},
      {"empty", "", installer_check_step::signature, installer_status_unsigned},
      {"signature not CMS", WithSignature(payload_, std::string(300, 'x')),
       installer_check_step::query_object, 0},
      {"signature damaged", bad_der, installer_check_step::query_object, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.file("installer");
    WriteFile(path, c.file);
    const auto result = check_installer_file(path, trust(), trusted_signers);
    EXPECT_EQ(result.step, c.step) << c.name << ": " << result.detail;
    if (c.status > 0) {
      EXPECT_GT(result.status, 0) << c.name;
    } else if (c.status < 0) {
      EXPECT_EQ(result.status, c.status) << c.name;
    }
  }
}

TEST_F(InstallerCheck, TrustStoreAndFile) {
  const std::string path = dir_.file("installer");
  WriteFile(path, WithSignature(payload_, pki().sign(payload_, "good-signer")));

  // The other root does not vouch for the signer; a missing trust file is an error.
  EXPECT_EQ(check_installer_file(path, {pki().otherCa(), ""}, trusted_signers).step,
            installer_check_step::signature);
  const auto missing_store =
      check_installer_file(path, {dir_.file("no-such.pem"), ""}, trusted_signers);
  EXPECT_EQ(missing_store.status, installer_status_no_trust_store);
  // No roots named: nothing is trusted, not even what the system's TLS roots
  // (here SSL_CERT_FILE) vouch for.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", pki().rootCa().c_str(), 1), 0);
  const auto no_roots = check_installer_file(path, {}, trusted_signers);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(no_roots.step, installer_check_step::signature);
  EXPECT_EQ(no_roots.status, installer_status_no_trust_store);
  EXPECT_FALSE(installer_trust_loads({}));
  EXPECT_TRUE(installer_trust_loads(trust()));
  WriteFile(dir_.file("empty.pem"), "");
  EXPECT_FALSE(installer_trust_loads({dir_.file("empty.pem"), ""}));
  EXPECT_FALSE(installer_trust_loads({dir_.file("no-such.pem"), ""}));
  // A signer name is accepted only as written.
  EXPECT_EQ(check_installer_file(path, trust(), {"VARNO ENTERTAINMENT PTE. LTD."}).step,
            installer_check_step::signer_not_accepted);
  EXPECT_EQ(check_installer_file(path, trust(), {"varno entertainment pte. ltd"}).step,
            installer_check_step::signer_not_accepted);

  EXPECT_EQ(check_installer_file(dir_.file("missing"), trust(), trusted_signers).status,
            installer_status_unreadable);
  EXPECT_EQ(check_installer_file(dir_.path(), trust(), trusted_signers).status,
            installer_status_unreadable);

  EXPECT_EQ(read_installer_file_version(path), 0x0002000300000032ull);
  EXPECT_EQ(get_file_version(path), 0x0002000300000032ull);
  // The version line must lie in the signed part.
  WriteFile(path, WithSignature("#!/bin/sh\n", "\n# product-version: 2.3.0.50\n"));
  EXPECT_EQ(read_installer_file_version(path), 0u);
  WriteFile(path, payload_);
  EXPECT_EQ(read_installer_file_version(path), 0u);
}

// The installer check's answer and its log texts, at error level.
TEST_F(InstallerCheck, VerifyInstallerLogLines) {
  struct Case {
    const char* signer;  // nullptr: unsigned
    bool passes;
    std::string line;
  };
  const Case cases[] = {
      {"good-signer", true, ""},
      {"wrong-name-signer", false, "Failed to verify signer's name for update"},
      {"nameless-signer", false, "Failed to get signer name's size for update"},
      {"no-usage-signer", false, "Failed to verify signature of update, status: -3"},
      {"under-tls-ca-signer", false, "Failed to verify signature of update, status: -3"},
      {"other-ca-signer", false, "Failed to verify signature of update, status: "},
      {nullptr, false, "Failed to verify signature of update, status: -2"},
  };
  update_platform platform(trust(), trusted_signers);
  for (const auto& c : cases) {
    const std::string path = dir_.file("varno_installer.run");
    WriteFile(path, c.signer ? WithSignature(payload_, pki().sign(payload_, c.signer)) : payload_);
    varno::test::ScopedRecordingLogger log;
    EXPECT_EQ(platform.verify_installer(path), c.passes) << (c.signer ? c.signer : "unsigned");
    if (!c.line.empty()) {
      EXPECT_TRUE(log->contains(c.line, basis::log::kError)) << c.line;
    }
    size_t errors = 0;
    for (const auto& r : log->records()) errors += r.level == basis::log::kError;
    EXPECT_EQ(errors, c.passes ? 0u : 1u);
  }
  varno::test::ScopedRecordingLogger log;
  WriteFile(dir_.file("varno_installer.run"), WithSignature(payload_, std::string(300, 'x')));
  EXPECT_FALSE(platform.verify_installer(dir_.file("varno_installer.run")));
  EXPECT_TRUE(log->contains("Failed to create query object for update", basis::log::kError));
}

}  // namespace
