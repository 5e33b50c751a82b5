#include "analytics/liveanalytics.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReportRequestText, LinesByteForByte) {
  struct Case {
    const char* name;
    std::string body;
    std::string path;
    std::string expected;
  };
  const std::string headers =
      "Host: h.example\r\nAccept: */*\r\nUser-Agent: C/1.0\r\nConnection: close\r\n";
  const Case cases[] = {
      {"path with slash", "{}", "/collect",
       "POST /collect HTTP/1.0\r\n" + headers +
           "Content-Type: application/json; charset=utf-8 \r\nContent-Length: 2\r\n\r\n{}"},
      {"path without slash gets one", "{}", "collect",
       "POST /collect HTTP/1.0\r\n" + headers +
           "Content-Type: application/json; charset=utf-8 \r\nContent-Length: 2\r\n\r\n{}"},
      {"empty body has no content lines", "", "/e?i=5900",
       "POST /e?i=5900 HTTP/1.0\r\n" + headers + "\r\n"},
      {"empty path leaves no target", "a=b", "",
       "POST HTTP/1.0\r\n" + headers +
           "Content-Type: application/json; charset=utf-8 \r\nContent-Length: 3\r\n\r\na=b"},
  };
  for (const auto& c : cases) {
    std::string text;
    deruvir::build_request_text(text, deruvir::method_post, c.body, "h.example", c.path);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(ReportStatusLine, ReadsLikeAStream) {
  struct Case {
    const char* line;
    std::optional<unsigned> status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200u},
      {"HTTP/1.0 204 No Content\r\n", 204u},
      {"HTTP/1.1 200\r\n", 200u},
      {"HTTP/1.1 302 Found\r\n", 302u},
      {"HTTP/ 500 x\r\n", 500u},
      {"  HTTP/1.1   201   Created\r\n", 201u},
      {"FTP/1.0 200 OK\r\n", std::nullopt},
      {"http/1.1 200 OK\r\n", std::nullopt},
      {"HTTP/1.1\r\n", std::nullopt},
      {"HTTP/1.1 OK 200\r\n", std::nullopt},
      {"HTTP/1.1 99999999999 Big\r\n", std::nullopt},
      {"HTTP\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deruvir::parse_status_line(c.line), c.status) << c.line;
}

}  // namespace
