#pragma once
// The web UI's files: a file below "<ui_dir>/webui", or else the entry of the
// same name in "<ui_dir>/webui.zip". Every request opens the file or the
// archive anew; nothing is cached.
//
// Confinement: a request path is a relative name with '/' separators. A path
// with a ".." segment, a leading '/', a backslash or a drive name ("C:") is
// never opened, and the folder lookup never leaves the folder, not even
// through a symbolic link inside it (links that stay inside are followed).
//
// Only regular files are read: a FIFO, a device or a folder named like a page
// file (or like the archive) counts as missing, and opening it never waits
// for a writer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

// Files and archive entries larger than this are not served (each answer
// holds the whole file in memory).
constexpr std::size_t max_webui_file_bytes = 64u << 20;

// True when `path` may be looked up at all (see Confinement above).
bool is_confined_webui_path(std::string_view path);

// The file's or the entry's bytes; empty when neither exists, when the path is
// refused, when the read fails or when the folder's file is empty (an empty
// file is not looked up in the archive).
std::string load_webui_file(const boost::filesystem::path& ui_dir, const std::string& path);

// The media type of the path's extension (the text after its last '.'),
// compared ASCII-case-insensitively against a table of ten; none otherwise.
std::optional<std::string_view> mime_type(std::string_view path);
