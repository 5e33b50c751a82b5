#pragma once
// The signed installer of the self-update and its checks.
//
// File layout ("varno_installer.run"):
//
//   installer := payload signature length magic
//   payload   := the self-extracting shell script with its archive. It starts
//                with "#!" and holds, within its first 64 KiB, a line
//                "# product-version: a.b.c.d" (each part 0..65535).
//   signature := DER CMS SignedData, detached, over the payload's bytes taken
//                as binary (openssl cms -sign -binary -outform DER); one DER
//                element of definite length and nothing after it
//   length    := u32, big-endian: the signature's size in bytes
//                (1 .. max_installer_signature_bytes)
//   magic     := "VSIG"
//
// The signature is trusted when CMS verification succeeds against the
// installer roots (never the system's TLS roots), the first signer's
// certificate carries the code-signing extended key usage, every CA
// certificate on its path to the root that restricts its extended key usage
// allows code signing, and the signer's name (the subject's CN, else its OU,
// else its O) equals one of the accepted names byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr char installer_signature_magic[4] = {'V', 'S', 'I', 'G'};
constexpr size_t installer_trailer_bytes = 8;  // length and magic
constexpr uint32_t max_installer_signature_bytes = 256 * 1024;
constexpr size_t installer_version_scan_bytes = 64 * 1024;
constexpr std::string_view installer_version_prefix = "# product-version: ";

// Where the payload ends and the signature lies in a file of `file_size`
// bytes whose last eight bytes are `trailer`.
struct installer_signature_location {
  uint64_t payload_size = 0;  // the signature starts here
  uint32_t signature_size = 0;
};

// Reads the trailer; empty when the magic is missing, the length is 0 or over
// the limit, or the signature would not fit in front of the trailer.
std::optional<installer_signature_location> parse_installer_trailer(std::string_view trailer,
                                                                    uint64_t file_size);

// The same over a whole file held in memory: the payload and the signature
// as views into `file`.
struct signed_installer_parts {
  std::string_view payload;
  std::string_view signature;
};
std::optional<signed_installer_parts> split_signed_installer(std::string_view file);

// The size (header and content) of the DER element that `bytes` starts with;
// 0 when they do not start with a complete element of definite length.
size_t der_element_size(std::string_view bytes);
// True when `signature` is exactly one DER element: bytes after it (inside the
// region the trailer gives) would otherwise ride along unsigned in the file.
bool is_single_der_element(std::string_view signature);

// The packed product version (see pack_version) named by the first
// "# product-version: " line within the first installer_version_scan_bytes of
// `payload`; 0 when there is none or it is not four numbers of 16 bits.
uint64_t read_installer_product_version(std::string_view payload);

// Roots trusted for installer signatures: a PEM file and/or a hashed folder
// (as made by c_rehash). With both empty nothing is trusted: the system's
// default locations (the TLS roots, SSL_CERT_FILE, SSL_CERT_DIR) never are.
struct installer_trust {
  std::string ca_file;
  std::string ca_dir;
};

// True when `trust` names roots that load and hold at least one certificate.
bool installer_trust_loads(const installer_trust& trust);

// How far a check got. Each failure corresponds to one log text of the
// installer check (update_platform::verify_installer).
enum class installer_check_step {
  passed,
  signature,            // unreadable, unsigned, untrusted, tampered, wrong usage
  query_object,         // the signature is not exactly one detached CMS SignedData
  signer_info_size,     // no signer in it
  signer_info,          // the first signer cannot be read
  signer_certificate,   // the first signer's certificate is not in it
  signer_name_size,     // the certificate has no CN, OU or O (or an empty one)
  signer_name,          // the name cannot be turned into UTF-8
  signer_not_accepted,  // the name is not one of the accepted names
};

// `status` of a signature failure: one of these, or the positive reason code
// OpenSSL gave for the failed CMS verification.
constexpr long installer_status_unreadable =
    -1;  // file missing, a link, not a regular file, short read
constexpr long installer_status_unsigned = -2;  // no valid trailer
// The signer, or a CA above it, does not allow code signing.
constexpr long installer_status_not_code_signing = -3;
constexpr long installer_status_no_trust_store = -4;  // no roots, or they could not be loaded

struct installer_check_result {
  installer_check_step step = installer_check_step::signature;
  long status = 0;
  std::string signer_name;  // once read
  std::string detail;       // OpenSSL's error text, when there is one
};

// Checks the installer open at `fd` as described above: the file that
// descriptor is open on, whatever its name leads to meanwhile. Reads it once
// with pread (the descriptor's offset is neither used nor moved), streaming
// the payload; holds at most the signature in memory. `fd` stays open.
installer_check_result check_installer_fd(int fd, const installer_trust& trust,
                                          const std::vector<std::string>& accepted_names);
// The same for the file at `path`, opened with open_installer_no_follow.
installer_check_result check_installer_file(const std::string& path, const installer_trust& trust,
                                            const std::vector<std::string>& accepted_names);

// The packed product version of the signed installer open at `fd` (from its
// payload only); 0 when the file, its trailer or its version line is missing.
uint64_t read_installer_fd_version(int fd);
// The same for the file at `path`, opened with open_installer_no_follow.
uint64_t read_installer_file_version(const std::string& path);

// Opens `path` for reading (close-on-exec, non-blocking so that a FIFO cannot
// hold the caller) without following a symbolic link in its last component:
// a link there fails (ELOOP). The descriptor, or -1 with errno set.
int open_installer_no_follow(const std::string& path);
