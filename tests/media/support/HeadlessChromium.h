#pragma once
// Headless Chromium as a player for tests: the command line that opens a page
// with autoplay allowed, and the query a page reports its result with.
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace varno::test {

// Chromium opening `url` headless, with a fresh profile in `profileDir` and
// media allowed to play without a user gesture.
inline std::vector<std::string> HeadlessChromiumCommand(const std::string& profileDir,
                                                        const std::string& url) {
  return {"chromium",
          "--headless=new",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--no-first-run",
          "--disable-dev-shm-usage",
          "--user-data-dir=" + profileDir,
          "--autoplay-policy=no-user-gesture-required",
          url};
}

// "a=1&b&c=x" -> {a: "1", b: "", c: "x"}
inline std::map<std::string, std::string> ParseQuery(const std::string& query) {
  std::map<std::string, std::string> values;
  std::istringstream in(query);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    const size_t eq = pair.find('=');
    values[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return values;
}

}  // namespace varno::test
