#pragma once
// Writes zip archives for the GUI-file tests through minizip's writer.
#include <minizip/zip.h>

#include <string>
#include <utility>
#include <vector>

namespace webui_test {

// Entries are (name, content); `level` 0 stores, 9 deflates. True on success.
inline bool WriteZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries,
                     int level = 9) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    ok = ok && zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     level == 0 ? 0 : Z_DEFLATED, level,
                                     content.size() > 0xffffffffu) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, content.data(), unsigned(content.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace webui_test
