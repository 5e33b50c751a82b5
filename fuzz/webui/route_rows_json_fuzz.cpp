// The table listings' JSON text, written straight from the database rows
// (route_rows_json), against the property-tree writer on the same rows as a
// tree: every byte must agree, whatever the keys and values hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "webui/json_body.hpp"
#include "webui/rest_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::unordered_map<std::string, std::string>> rows(
      1 + input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& row : rows) {
    const std::size_t members = input.ConsumeIntegralInRange<std::size_t>(0, 5);
    for (std::size_t m = 0; m < members; ++m) {
      std::string key = input.ConsumeRandomLengthString(16);
      if (key.empty()) key = "k";  // column names are never empty
      row[key] = input.ConsumeRandomLengthString(64);
    }
  }
  boost::property_tree::ptree table;
  for (const auto& row : rows) table.push_back({"", route_row_tree(row)});
  boost::property_tree::ptree answer;
  answer.push_back({"data", table});
  if (route_rows_json(rows) != write_json_text(answer)) abort();
  return 0;
}
