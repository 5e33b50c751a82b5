#pragma once
// Headless Chromium as a player for tests: the command line that opens a page
// with autoplay allowed, the query a page reports its result with, and the
// checks every playback test makes on that report.
#include <gtest/gtest.h>

#include <cstdlib>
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

// The verdict every playback test needs on a page's report (t, w, h, ...,
// and error, playError or timeout when something went wrong): no failure
// and playback past 2.5 s. Returns the reported values for the case's own
// checks (size, decoded bytes, paused).
inline std::map<std::string, std::string> ExpectPagePlayed(const std::string& report) {
  std::map<std::string, std::string> values = ParseQuery(report);
  EXPECT_EQ(values.count("error"), 0u);
  EXPECT_EQ(values.count("playError"), 0u);
  EXPECT_EQ(values.count("timeout"), 0u);
  EXPECT_GT(std::atof(values["t"].c_str()), 2.5);
  return values;
}

}  // namespace varno::test
