#include "webui/json_body.hpp"

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

#include "varno/json_depth.hpp"

boost::property_tree::ptree read_json_body(const std::string& body) {
  if (json_nesting_depth(body, max_json_body_depth) > max_json_body_depth)
    throw std::runtime_error("JSON body nests too deeply");
  boost::property_tree::ptree tree;
  std::istringstream in(body);
  boost::property_tree::read_json(in, tree);
  // The reader accepts any value at the top; the routes read members.
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body[first] != '{')
    throw std::runtime_error("JSON body must be an object");
  return tree;
}

std::string write_json_text(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}
