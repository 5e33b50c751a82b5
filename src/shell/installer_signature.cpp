#include "installer_signature.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "installer_file.hpp"
#include "update_version.hpp"

namespace {

struct installer_sig_bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct installer_sig_cms_free {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct installer_sig_store_free {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// A read-only BIO over the first `remaining` bytes of an open file, read
// with pread from `offset` on, so that CMS verification streams the payload
// without the trailer behind it.
struct installer_sig_range {
  int fd;
  uint64_t offset;
  uint64_t remaining;
};

int installer_sig_range_read(BIO* bio, char* out, int length) {
  auto* range = static_cast<installer_sig_range*>(BIO_get_data(bio));
  if (range->remaining == 0 || length <= 0) return 0;
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), range->remaining));
  ssize_t got;
  do {
    got = ::pread(range->fd, out, want, static_cast<off_t>(range->offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return -1;  // the file became shorter than its trailer says
  range->offset += static_cast<uint64_t>(got);
  range->remaining -= static_cast<uint64_t>(got);
  return static_cast<int>(got);
}

long installer_sig_range_ctrl(BIO* bio, int command, long, void*) {
  auto* range = static_cast<installer_sig_range*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_EOF:
      return range->remaining == 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* installer_sig_range_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "installer payload");
    if (m != nullptr) {
      BIO_meth_set_read(m, installer_sig_range_read);
      BIO_meth_set_ctrl(m, installer_sig_range_ctrl);
    }
    return m;
  }();
  return method;
}

bool installer_sig_read_at(int fd, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got =
        ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Reads the trailer of the regular file open at `fd`.
bool installer_sig_locate(int fd, installer_signature_location& where, long& status) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    status = installer_status_unreadable;
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size < installer_trailer_bytes) {
    status = installer_status_unsigned;
    return false;
  }
  std::string trailer;
  if (!installer_sig_read_at(fd, size - installer_trailer_bytes, installer_trailer_bytes,
                             trailer)) {
    status = installer_status_unreadable;
    return false;
  }
  const auto location = parse_installer_trailer(trailer, size);
  if (!location) {
    status = installer_status_unsigned;
    return false;
  }
  where = *location;
  return true;
}

std::string installer_sig_openssl_error(long* reason) {
  std::string text;
  unsigned long code;
  const char* data = nullptr;
  int flags = 0;
  *reason = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    if (*reason == 0) *reason = ERR_GET_REASON(code);
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text;
}

std::unique_ptr<X509_STORE, installer_sig_store_free> installer_sig_make_store(
    const installer_trust& trust) {
  std::unique_ptr<X509_STORE, installer_sig_store_free> store;
  // No roots named: nothing is trusted (the system's TLS roots are no
  // authority over what the program runs).
  if (trust.ca_file.empty() && trust.ca_dir.empty()) return store;
  store.reset(X509_STORE_new());
  if (!store) return store;
  bool loaded = true;
  if (!trust.ca_file.empty())
    loaded = X509_STORE_load_file(store.get(), trust.ca_file.c_str()) == 1;
  if (loaded && !trust.ca_dir.empty())
    loaded = X509_STORE_load_path(store.get(), trust.ca_dir.c_str()) == 1;
  if (!loaded) {
    store.reset();
    return store;
  }
  // CMS verification would otherwise demand the S/MIME signing purpose of the
  // signer; the code-signing usage is checked separately afterwards.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

struct installer_sig_store_ctx_free {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct installer_sig_certs_free {
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

// An extended key usage that allows code signing: present and naming code
// signing (or, on a CA, any usage). A certificate without the extension does
// not restrict its usage.
bool installer_sig_allows_code_signing(X509* certificate, bool is_signer) {
  const uint32_t flags = X509_get_extension_flags(certificate);
  if ((flags & EXFLAG_XKUSAGE) == 0) return !is_signer;
  const uint32_t usage = X509_get_extended_key_usage(certificate);
  if ((usage & XKU_CODE_SIGN) != 0) return true;
  return !is_signer && (usage & XKU_ANYEKU) != 0;
}

// The signer's path to a root, built as the CMS verification built it (same
// store, the certificates the signature carries as intermediates): every
// certificate on it must allow code signing. A CA restricted to, say, TLS
// servers vouches for no installer, whatever its leaf claims.
bool installer_sig_path_allows_code_signing(X509_STORE* store, X509* signer,
                                            CMS_ContentInfo* cms) {
  if (!installer_sig_allows_code_signing(signer, true)) return false;
  std::unique_ptr<STACK_OF(X509), installer_sig_certs_free> carried(CMS_get1_certs(cms));
  std::unique_ptr<X509_STORE_CTX, installer_sig_store_ctx_free> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store, signer, carried.get()) != 1 ||
      X509_verify_cert(context.get()) != 1)
    return false;
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(context.get());
  if (path == nullptr) return false;
  for (int i = 1; i < sk_X509_num(path); ++i) {
    if (!installer_sig_allows_code_signing(sk_X509_value(path, i), false)) return false;
  }
  return true;
}

// The certificate's display name: its CN, else its OU, else its O.
const ASN1_STRING* installer_sig_display_name(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return nullptr;
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index >= 0) return X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  }
  return nullptr;
}

}  // namespace

std::optional<installer_signature_location> parse_installer_trailer(std::string_view trailer,
                                                                    uint64_t file_size) {
  if (trailer.size() != installer_trailer_bytes || file_size < installer_trailer_bytes)
    return std::nullopt;
  if (std::memcmp(trailer.data() + 4, installer_signature_magic, 4) != 0) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(trailer.data());
  const uint32_t length =
      (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  if (length == 0 || length > max_installer_signature_bytes) return std::nullopt;
  if (length > file_size - installer_trailer_bytes) return std::nullopt;
  installer_signature_location location;
  location.payload_size = file_size - installer_trailer_bytes - length;
  location.signature_size = length;
  return location;
}

std::optional<signed_installer_parts> split_signed_installer(std::string_view file) {
  if (file.size() < installer_trailer_bytes) return std::nullopt;
  const auto location =
      parse_installer_trailer(file.substr(file.size() - installer_trailer_bytes), file.size());
  if (!location) return std::nullopt;
  signed_installer_parts parts;
  parts.payload = file.substr(0, location->payload_size);
  parts.signature = file.substr(location->payload_size, location->signature_size);
  return parts;
}

size_t der_element_size(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  size_t at = 0;
  if (size < 2) return 0;
  // Identifier: one byte, or a high tag number in base-128 bytes after it.
  if ((b[at++] & 0x1f) == 0x1f) {
    size_t tag_bytes = 0;
    while (at < size && (b[at] & 0x80) != 0) {
      ++at;
      if (++tag_bytes > 4) return 0;
    }
    if (at >= size) return 0;
    ++at;
  }
  if (at >= size) return 0;
  // Length: short form, or 1 to 4 length bytes; 0x80 (indefinite) is BER.
  const unsigned char first = b[at++];
  uint64_t length = first;
  if ((first & 0x80) != 0) {
    const size_t count = first & 0x7f;
    if (count == 0 || count > 4 || size - at < count) return 0;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | b[at++];
  }
  if (length > size - at) return 0;
  return at + static_cast<size_t>(length);
}

bool is_single_der_element(std::string_view signature) {
  return !signature.empty() && der_element_size(signature) == signature.size();
}

bool installer_trust_loads(const installer_trust& trust) {
  ERR_clear_error();
  const auto store = installer_sig_make_store(trust);
  bool any = false;
  if (store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
      if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) any = true;
    }
  }
  // A hashed folder loads its certificates only when they are looked up.
  if (store && !any && !trust.ca_dir.empty()) any = true;
  ERR_clear_error();
  return any;
}

uint64_t read_installer_product_version(std::string_view payload) {
  payload = payload.substr(0, std::min(payload.size(), installer_version_scan_bytes));
  size_t begin = 0;
  while (begin < payload.size()) {
    size_t end = payload.find('\n', begin);
    if (end == std::string_view::npos) end = payload.size();
    std::string_view line = payload.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, installer_version_prefix.size()) == installer_version_prefix) {
      line.remove_prefix(installer_version_prefix.size());
      return pack_version(parse_version_numbers(std::string(line)));
    }
    begin = end + 1;
  }
  return 0;
}

int open_installer_no_follow(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot hold the caller; a
  // regular file reads as usual.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

uint64_t read_installer_fd_version(int fd) {
  installer_signature_location where;
  long status = 0;
  if (!installer_sig_locate(fd, where, status)) return 0;
  std::string head;
  const size_t length =
      static_cast<size_t>(std::min<uint64_t>(where.payload_size, installer_version_scan_bytes));
  if (!installer_sig_read_at(fd, 0, length, head)) return 0;
  return read_installer_product_version(head);
}

uint64_t read_installer_file_version(const std::string& path) {
  const installer_fd file(open_installer_no_follow(path));
  return read_installer_fd_version(file.get());
}

installer_check_result check_installer_file(const std::string& path, const installer_trust& trust,
                                            const std::vector<std::string>& accepted_names) {
  const installer_fd file(open_installer_no_follow(path));
  return check_installer_fd(file.get(), trust, accepted_names);
}

installer_check_result check_installer_fd(int fd, const installer_trust& trust,
                                          const std::vector<std::string>& accepted_names) {
  installer_check_result result;
  ERR_clear_error();

  installer_signature_location where;
  if (!installer_sig_locate(fd, where, result.status)) return result;
  std::string signature;
  if (!installer_sig_read_at(fd, where.payload_size, where.signature_size, signature)) {
    result.status = installer_status_unreadable;
    return result;
  }

  // The trailer's length must cover the DER signature exactly: bytes after it
  // would be part of the file that runs while the signature covers only the
  // payload.
  if (!is_single_der_element(signature)) {
    result.step = installer_check_step::query_object;
    result.detail = "the signature region is not exactly one DER element";
    return result;
  }
  std::unique_ptr<BIO, installer_sig_bio_free> signature_bio(
      BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  std::unique_ptr<CMS_ContentInfo, installer_sig_cms_free> cms(
      signature_bio ? d2i_CMS_bio(signature_bio.get(), nullptr) : nullptr);
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    long reason = 0;
    result.step = installer_check_step::query_object;
    result.detail = installer_sig_openssl_error(&reason);
    return result;
  }

  const auto store = installer_sig_make_store(trust);
  if (!store) {
    long reason = 0;
    result.status = installer_status_no_trust_store;
    result.detail = installer_sig_openssl_error(&reason);
    return result;
  }
  const BIO_METHOD* method = installer_sig_range_method();
  std::unique_ptr<BIO, installer_sig_bio_free> payload(method != nullptr ? BIO_new(method)
                                                                         : nullptr);
  if (!payload) {
    result.status = installer_status_unreadable;
    return result;
  }
  installer_sig_range range{fd, 0, where.payload_size};
  BIO_set_data(payload.get(), &range);
  BIO_set_init(payload.get(), 1);
  if (CMS_verify(cms.get(), nullptr, store.get(), payload.get(), nullptr, CMS_BINARY) != 1) {
    result.detail = installer_sig_openssl_error(&result.status);
    if (result.status <= 0) result.status = 1;  // keep the failure apart from our own statuses
    return result;
  }

  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) <= 0) {
    result.step = installer_check_step::signer_info_size;
    return result;
  }
  CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signers, 0);
  if (first == nullptr) {
    result.step = installer_check_step::signer_info;
    return result;
  }
  X509* certificate = nullptr;
  CMS_SignerInfo_get0_algs(first, nullptr, &certificate, nullptr, nullptr);
  if (certificate == nullptr) {
    result.step = installer_check_step::signer_certificate;
    return result;
  }
  if (!installer_sig_path_allows_code_signing(store.get(), certificate, cms.get())) {
    long reason = 0;
    result.status = installer_status_not_code_signing;
    result.detail = installer_sig_openssl_error(&reason);
    return result;
  }

  const ASN1_STRING* name = installer_sig_display_name(certificate);
  if (name == nullptr || ASN1_STRING_length(name) <= 0) {
    result.step = installer_check_step::signer_name_size;
    return result;
  }
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, name);
  if (length < 0 || utf8 == nullptr) {
    result.step = installer_check_step::signer_name;
    return result;
  }
  result.signer_name.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);

  if (std::find(accepted_names.begin(), accepted_names.end(), result.signer_name) ==
      accepted_names.end()) {
    result.step = installer_check_step::signer_not_accepted;
    return result;
  }
  result.step = installer_check_step::passed;
  return result;
}
