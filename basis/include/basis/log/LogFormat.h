#pragma once
// Message formatting for the log call: "{}" fields through fmt, printf
// conversions through fmt's sprintf. Neither throws: a format that cannot be
// applied yields the format text unchanged.
//
// Endpoints, addresses, error codes ("category:value") and file-system paths
// (between double quotes) print in both forms.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <sstream>
#include <string>

namespace basis::log::detail {
template <typename T>
std::string StreamText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
}  // namespace basis::log::detail

namespace basis::log::detail {
// "{}" form: the stream text, with the usual string format specs.
template <typename T>
struct StreamFormatter : fmt::formatter<std::string> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(StreamText(v), ctx);
  }
};
// printf form: "%s" prints the stream text.
template <typename T>
struct StreamPrintfFormatter {
  template <typename ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    return ctx.begin();
  }
  template <typename Context>
  auto format(const T& v, Context& ctx) const {
    std::string text = StreamText(v);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
}  // namespace basis::log::detail

// Class types print through their stream output, in both forms.
#define BASIS_LOG_STREAMED_TYPE(T)                                      \
  template <>                                                           \
  struct fmt::formatter<T> : basis::log::detail::StreamFormatter<T> {}; \
  template <>                                                           \
  struct fmt::printf_formatter<T> : basis::log::detail::StreamPrintfFormatter<T> {}

BASIS_LOG_STREAMED_TYPE(boost::asio::ip::udp::endpoint);
BASIS_LOG_STREAMED_TYPE(boost::asio::ip::tcp::endpoint);
BASIS_LOG_STREAMED_TYPE(boost::asio::ip::address);
BASIS_LOG_STREAMED_TYPE(boost::system::error_code);
BASIS_LOG_STREAMED_TYPE(std::filesystem::path);

namespace basis::log::detail {
// Object pointers print as addresses ("%p", "{}"); the formatter itself only
// accepts void pointers. Character pointers stay strings.
template <typename T>
const T& Loggable(const T& value) {
  return value;
}
template <typename T>
const void* Loggable(T* const& value) {
  return static_cast<const void*>(value);
}
inline const char* Loggable(const char* const& value) { return value; }
inline const char* Loggable(char* const& value) { return value; }
}  // namespace basis::log::detail

namespace basis::log {

template <typename... Args>
std::string FormatMessage(const char* format, const Args&... args) {
  try {
    return fmt::vformat(format, fmt::make_format_args(detail::Loggable(args)...));
  } catch (...) {
    return format;
  }
}

template <typename... Args>
std::string FormatMessagePrintf(const char* format, const Args&... args) {
  try {
    return fmt::sprintf(format, detail::Loggable(args)...);
  } catch (...) {
    return format;
  }
}

}  // namespace basis::log
