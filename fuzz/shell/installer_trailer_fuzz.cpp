// A downloaded installer file on arbitrary bytes: the signature trailer, the
// DER element the signature region must be exactly, the version line, and the
// whole check (CMS decoding and verification against an empty trust store)
// never crash, the parts always add up to the file, and a signature region
// that is not exactly one DER element is refused before CMS decoding.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer_signature.hpp"

namespace {

struct installer_trailer_fuzz_files {
  std::string folder;
  std::string file;
  installer_trust trust;
  installer_trailer_fuzz_files() {
    char pattern[] = "/tmp/varno-installer-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    file = folder + "/varno_installer.run";
    trust.ca_dir = folder + "/roots";
    if (mkdir(trust.ca_dir.c_str(), 0700) != 0) std::abort();
  }
  ~installer_trailer_fuzz_files() {
    unlink(file.c_str());
    rmdir(trust.ca_dir.c_str());
    rmdir(folder.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static installer_trailer_fuzz_files files;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto parts = split_signed_installer(bytes);
  if (parts) {
    if (parts->payload.size() + parts->signature.size() + installer_trailer_bytes != size)
      std::abort();
    if (parts->signature.empty() || parts->signature.size() > max_installer_signature_bytes)
      std::abort();
    if (parts->payload.data() != bytes.data()) std::abort();
  }
  const size_t element = der_element_size(bytes);
  if (element > size || (element != 0 && element < 2)) std::abort();
  if (is_single_der_element(bytes) != (size != 0 && element == size)) std::abort();
  if (element != 0 && der_element_size(bytes.substr(0, element)) != element) std::abort();
  read_installer_product_version(bytes);

  const int fd = open(files.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<size_t>(n);
  }
  close(fd);
  const installer_check_result result =
      check_installer_file(files.file, files.trust, {"VARNO ENTERTAINMENT PTE. LTD"});
  // Nothing is trusted, so nothing passes.
  if (result.step == installer_check_step::passed) std::abort();
  if (!parts && result.status != installer_status_unsigned) std::abort();
  if (parts && !is_single_der_element(parts->signature) &&
      result.step != installer_check_step::query_object)
    std::abort();
  const uint64_t version = read_installer_file_version(files.file);
  if (version != (parts ? read_installer_product_version(parts->payload) : 0)) std::abort();
  return 0;
}
