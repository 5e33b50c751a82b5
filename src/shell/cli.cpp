#include "cli.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string_view>

#include "basis/File.h"
#include "basis/log/Log.h"
#include "p2p/SwarmHealth.h"
#include "varno/app_settings.hpp"
#include "varno/chat_text.hpp"

namespace {

using basis::log::kError;
using basis::log::kInfo;
using basis::log::kWarning;

const std::string& cli_port_pattern() {
  static const std::string port =
      "(?:[1-9]|[1-9][0-9]|[1-9][0-9][0-9]|[1-9][0-9][0-9][0-9]|[1-5][0-9][0-9][0-9][0-9]|"
      "6[0-4][0-9][0-9][0-9]|65[0-4][0-9][0-9]|655[0-2][0-9]|6553[0-5])";
  return port;
}

const std::regex& cli_ipv4_tracker() {
  static const std::regex re(
      "^(?:(?:[01]?[0-9][0-9]?|2[0-4][0-9]|25[0-5])\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)("
      "\\:" +
          cli_port_pattern() + ")?",
      std::regex::ECMAScript);
  return re;
}

// The nine spellings of an IPv6 address without an embedded IPv4 part: eight
// groups, or "::" standing for the missing groups with one to seven written.
const std::regex& cli_ipv6_tracker() {
  static const std::regex re = [] {
    const std::string h = "[0-9a-fA-F]{1,4}";
    const std::string forms[] = {
        "(?:" + h + ":){7}" + h,
        "::(?:" + h + ":){0,6}" + h,
        h + "::(?:" + h + ":){0,5}" + h,
        "(?:" + h + ":)" + h + "::(?:" + h + ":){0,4}" + h,
        "(?:" + h + ":){0,2}" + h + "::(?:" + h + ":){0,3}" + h,
        "(?:" + h + ":){0,3}" + h + "::(?:" + h + ":){0,2}" + h,
        "(?:" + h + ":){0,4}" + h + "::(?:" + h + ":){0,1}" + h,
        "(?:" + h + ":){0,5}" + h + "::" + h,
        "(?:" + h + ":){0,6}" + h + "::",
    };
    std::string address;
    for (const auto& form : forms) address += (address.empty() ? "" : "|") + ("(?:" + form + ")");
    return std::regex("\\[(?:" + address + ")\\](\\:" + cli_port_pattern() + ")?",
                      std::regex::ECMAScript);
  }();
  return re;
}

const std::regex& cli_watch_link() {
  static const std::regex re(R"((l?magnet|varno):(?:\?|//|\\\\)?(?:xt=urn:nuvrel:)?([a-z0-9]{64}))",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}

const std::regex& cli_link_pair() {
  static const std::regex re("&([a-zA-Z]+)=([0-9a-zA-Z:.]+)",
                             std::regex::ECMAScript | std::regex::icase);
  return re;
}

// The channel's names of a watch link: its display name ("dn") and the
// streamer's user name ("un"), free texts that the link carries
// percent-encoded (the pairs above would keep only their first word).
const std::regex& cli_link_name() {
  static const std::regex re("&(dn|un)=([^&#]+)", std::regex::ECMAScript);
  return re;
}

bool cli_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool cli_unreserved(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// `text` (a name of a watch link) as percent-encoded ASCII that the page
// decodes (decodeURIComponent): the escapes in it are read as the bytes they
// stand for (a '%' that starts no escape stands for itself), bytes that are
// not UTF-8 become U+FFFD, and every byte outside the unreserved characters
// is escaped. At most `max_length` characters, cut only between whole
// characters: a cut inside a character's escapes would leave a text that
// does not decode at all. The page shows 200 characters of a name at most.
std::string cli_link_text(const std::string& text, size_t max_length = 600) {
  static const char* const hex = "0123456789ABCDEF";
  const auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && cli_hex_digit(text[i + 1]) &&
        cli_hex_digit(text[i + 2])) {
      bytes += static_cast<char>(value(text[i + 1]) << 4 | value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  make_valid_utf8(bytes);
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string character;
    for (size_t k = at; k < at + length; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[k]);
      if (cli_unreserved(bytes[k]))
        character += bytes[k];
      else
        character += {'%', hex[byte >> 4], hex[byte & 15]};
    }
    if (out.size() + character.size() > max_length) break;
    out += character;
    at += length;
  }
  return out;
}

// Stores `value` under the literal `key` ('.' is no path separator here),
// replacing the value of a child already stored under it.
void cli_store_pair(boost::property_tree::ptree& tree, const std::string& key,
                    const std::string& value) {
  for (auto& child : tree) {
    if (child.first == key) {
      child.second.put_value(value);
      return;
    }
  }
  tree.push_back({key, boost::property_tree::ptree(value)});
}

void cli_apply_bench(app_settings& settings, const std::string& value, bool on_means_prod) {
  if (value == "dev" || value == "test") {
    settings.bench_enabled = true;
    settings.bench_environment = value;
  } else if (value == "on" && on_means_prod) {
    settings.bench_enabled = true;
    settings.bench_environment = "prod";
  } else if (value == "off") {
    settings.bench_enabled = false;
  }
}

// A command-line value as text: arguments that are not well-formed UTF-8 read
// as empty, so no malformed bytes reach paths, logs or the page.
std::string cli_argument(const char* argument) {
  std::string text = argument != nullptr ? argument : "";
  return is_valid_utf8(text) ? text : std::string();
}

}  // namespace

bool is_valid_tracker_address(const std::string& text) {
  return std::regex_match(text, cli_ipv4_tracker()) || std::regex_match(text, cli_ipv6_tracker());
}

bool is_valid_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t length;
    uint32_t code;
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < length) return false;
    for (size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[i] & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    p += length;
  }
  return true;
}

std::optional<int> parse_decimal_prefix(const std::string& text) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  const char* digits = begin;
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits < '0' || *digits > '9') return std::nullopt;
  errno = 0;
  char* rest = nullptr;
  const long value = std::strtol(begin, &rest, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

bool app_settings::read_config_file(app_settings& settings) {
  return read_config_file(settings, config_file_name);
}

bool app_settings::read_config_file(app_settings& settings, const std::string& path) {
  basis::InputFile file(path);
  if (!file) {
    BASIS_LOG(kInfo, "Can't open config file");
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    if (key[0] == '#') continue;
    if (key == "name") {
      settings.instance_name = value;
    } else if (key == "logfile") {
      settings.log_file = value;
    } else if (key == "database") {
      settings.database = value;
    } else if (key == "ui") {
      settings.ui_dir = boost::filesystem::path(value);
    } else if (key == "tracker") {
      settings.custom_tracker = true;
      settings.tracker = value;
    } else if (key == "loglevel") {
      static const std::pair<const char*, int32_t> kLevels[] = {
          {"debug", 0}, {"info", 1}, {"warning", 2}, {"error", 3}};
      for (const auto& [name, level] : kLevels) {
        if (value == name) settings.log_level = level;
      }
    } else if (key == "bench") {
      cli_apply_bench(settings, value, false);
    }
  }
  return true;
}

bool app_settings::parse_command_line(app_settings& settings, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(cli_argument(argv[i]));
  std::string joined;
  for (const auto& arg : args) joined += arg + " ";
  BASIS_LOG(kInfo, "Command line: {}", joined);

  const size_t count = args.size();
  for (size_t i = 0; i < count; ++i) {
    // Each value option is compared at the current position, which moves onto
    // the value when one is taken: "-l -b" names the log file "-b" and the
    // flags below still see "-b".
    auto take = [&](const char* option) -> const std::string* {
      if (args[i] != option || i + 1 >= count) return nullptr;
      ++i;
      return &args[i];
    };
    if (const auto* v = take("-cn")) {
      settings.instance_name = *v;
      settings.custom_instance_name = true;
    }
    if (const auto* v = take("-l")) settings.log_file = *v;
    if (const auto* v = take("-db")) settings.database = *v;
    if (const auto* v = take("-chat")) settings.chat_url = *v;
    if (const auto* v = take("-tr")) {
      settings.custom_tracker = true;
      settings.tracker = *v;
    }
    if (const auto* v = take("-w")) {
      if (!parse_watch_link(settings, *v)) return false;
      settings.has_watch_link = true;
    }
    if (const auto* v = take("-btcheck")) {
      if (const auto threshold = parse_decimal_prefix(*v)) {
        p2p::gZeroBitrateThreshold = static_cast<uint8_t>(*threshold & 0xFF);
      } else {
        BASIS_LOG(kWarning,
                  "-btcheck {} is not a decimal number; the zero-bitrate check stays as it was",
                  *v);
      }
    }
    if (const auto* v = take("-ui")) settings.ui_dir = boost::filesystem::path(*v);
    if (const auto* v = take("-bench")) cli_apply_bench(settings, *v, true);

    const std::string& arg = args[i];
    if (arg == "-enablechatserver") settings.enable_chat_server = true;
    if (arg == "-b") {
      settings.background = true;
      settings.log_max_bytes = 0;
      settings.log_max_files = 5;
    }
    if (arg == "-kdebug") settings.log_level = 0;
    if (arg == "-kinfo") settings.log_level = 1;
    if (arg == "-kwarning") settings.log_level = 2;
    if (arg == "-kerror") settings.log_level = 3;
  }
  return true;
}

bool app_settings::parse_watch_link(app_settings& settings, const std::string& link) {
  std::smatch match;
  if (!std::regex_search(link, match, cli_watch_link())) {
    BASIS_LOG(kError, "Magnet link {} is malformed!", link);
    return false;
  }
  BASIS_LOG(kInfo, "Magnet link is: {}", link);
  const std::string key = match[2].str();

  boost::property_tree::ptree pairs;
  for (auto it = std::sregex_iterator(link.begin(), link.end(), cli_link_pair());
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    cli_store_pair(pairs, name == "tr" ? "tracker_ip" : name, (*it)[2].str());
  }
  for (auto it = std::sregex_iterator(link.begin(), link.end(), cli_link_name());
       it != std::sregex_iterator(); ++it)
    cli_store_pair(pairs, (*it)[1].str(), cli_link_text((*it)[2].str()));
  const auto tracker = pairs.find("tracker_ip");
  if (tracker == pairs.not_found()) {
    cli_store_pair(pairs, "tracker_ip", settings.tracker);
  } else if (!is_valid_tracker_address(tracker->second.data())) {
    BASIS_LOG(kError, "Tracker ip {} is malformed", tracker->second.data());
    return false;
  }

  settings.stream_context.stream_key = key;
  settings.stream_context.values = pairs;
  BASIS_LOG(kInfo, "Command line magnet link stream key {}", key);
  BASIS_LOG(kInfo, "Command line magnet link key value pairs:");
  for (const auto& [name, value] : pairs) BASIS_LOG(kInfo, "{}: {}", name, value.data());
  return true;
}
