#include "webui/gui_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <utility>

#include <minizip/ioapi.h>
#include <minizip/unzip.h>

#include "basis/log/Log.h"

namespace {

struct gui_media_type {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<gui_media_type, 10> gui_media_types = {{
    {"css", "text/css"},
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"ico", "image/x-icon"},
    {"ttf", "application/font-sfnt"},
    {"eot", "application/vnd.ms-fontobject"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
}};

char gui_fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A descriptor closed when the holder goes.
class gui_fd {
 public:
  explicit gui_fd(int fd = -1) : fd_(fd) {}
  ~gui_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  gui_fd(gui_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  gui_fd& operator=(gui_fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// How every page file and the archive are opened. O_NONBLOCK: opening a FIFO
// (or a device) would otherwise wait for a writer and hold the server's one
// thread; the callers serve regular files only (fstat), and for those the
// flag changes nothing.
constexpr int gui_open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens `relative` below the folder `root` for reading without ever leaving
// it: openat2 with RESOLVE_BENEATH refuses ".." and links that resolve
// outside. Kernels without openat2 get a walk that follows no link at all.
gui_fd gui_open_beneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = gui_open_flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return gui_fd(int(fd));

  gui_fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::size_t begin = 0;
  while (dir.get() >= 0) {
    const std::size_t slash = relative.find('/', begin);
    const std::string part =
        relative.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    if (slash == std::string::npos)
      return gui_fd(::openat(dir.get(), part.c_str(), gui_open_flags | O_NOFOLLOW));
    if (!part.empty() && part != ".")
      dir = gui_fd(
          ::openat(dir.get(), part.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    begin = slash + 1;
  }
  return gui_fd();
}

// Folder lookup. Returns no value when the file does not open (then the
// archive is tried), else its content (empty for an empty, unreadable or
// oversized file).
std::optional<std::string> gui_load_from_folder(const boost::filesystem::path& folder,
                                                const std::string& path) {
  gui_fd root(::open(folder.c_str(), gui_open_flags | O_DIRECTORY));
  if (root.get() < 0) return std::nullopt;
  gui_fd file = gui_open_beneath(root.get(), path);
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size <= 0 || std::size_t(info.st_size) > max_webui_file_bytes) return std::string();
  std::string content(std::size_t(info.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();  // error, or the file shrank
    done += std::size_t(n);
  }
  return content;
}

// minizip's open callback for an archive that is already open: the "file
// name" it is handed is a pointer to the descriptor, which it reads through a
// stream of its own (a duplicate, closed by minizip's close callback).
voidpf gui_open_archive_descriptor(voidpf, const void* descriptor, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  const int fd = ::fcntl(*static_cast<const int*>(descriptor), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) ::close(fd);
  return stream;
}

std::string gui_load_from_archive(const boost::filesystem::path& archive_path,
                                  const std::string& path) {
  // Opened here, not by minizip, so that a FIFO or a device named like the
  // archive is refused instead of waited on.
  gui_fd file(::open(archive_path.c_str(), gui_open_flags));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  zlib_filefunc64_def functions{};
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = gui_open_archive_descriptor;
  const int descriptor = file.get();
  unzFile archive = unzOpen2_64(&descriptor, &functions);
  if (archive == nullptr) return {};
  std::string content;
  if (unzLocateFile(archive, path.c_str(), 1 /* case-sensitive */) == UNZ_OK) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
        info.uncompressed_size <= max_webui_file_bytes && unzOpenCurrentFile(archive) == UNZ_OK) {
      content.resize(std::size_t(info.uncompressed_size));
      const int n = content.empty()
                        ? 0
                        : unzReadCurrentFile(archive, content.data(), unsigned(content.size()));
      if (n < 0 || std::size_t(n) != content.size()) content.clear();
      // A checksum mismatch shows at the close of a completely read entry.
      if (unzCloseCurrentFile(archive) != UNZ_OK) content.clear();
    }
  }
  unzClose(archive);
  return content;
}

}  // namespace

bool is_confined_webui_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return false;
  // A drive name: a letter and a colon as the first segment's beginning.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return false;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = path.find('/', begin);
    const std::string_view segment =
        path.substr(begin, slash == std::string_view::npos ? path.npos : slash - begin);
    if (segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

std::string load_webui_file(const boost::filesystem::path& ui_dir, const std::string& path) {
  const boost::filesystem::path folder = ui_dir / "webui";
  if (basis::log::Enabled(basis::log::kDebug))
    BASIS_LOGF(basis::log::kDebug, "load_webui_file: (%s)", (folder / path).string());
  if (!is_confined_webui_path(path)) return {};
  if (auto content = gui_load_from_folder(folder, path)) return std::move(*content);
  return gui_load_from_archive(ui_dir / "webui.zip", path);
}

std::optional<std::string_view> mime_type(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = path.substr(dot + 1);
  for (const auto& row : gui_media_types) {
    if (row.extension.size() != extension.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < extension.size() && equal; ++i)
      equal = gui_fold_ascii(extension[i]) == row.extension[i];
    if (equal) return row.type;
  }
  return std::nullopt;
}
