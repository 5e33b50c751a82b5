// The tip functions, the text-to-integer conversion and the strict body
// reader of the REST routes, as tables.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "webui/json_body.hpp"
#include "webui/rest_routes.hpp"
#include "webui/tipping_routes.hpp"

namespace {

// The maker token's identifier as the wallet service writes it.
const std::string kRestRoutesToken = "\"34373033343231\"";

}  // namespace

TEST(RestRoutesFunctionsTest, TipMessageAmountsAndSuffixes) {
  struct Case {
    std::string reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"amount":1,"x":0})", "0.000001 ZOL"},
      {R"({"amount":25,"x":0})", "0.000025 ZOL"},
      {R"({"amount":2500,"x":0})", "0.002500 ZOL"},
      {R"({"amount":,"x":0})", "0.000000 ZOL"},
      {R"({"amount":123456,"x":0})", "0.123456 ZOL"},
      {R"({"amount":1234567,"x":0})", "1.234567 ZOL"},
      {R"({"amount":1500000,"x":0})", "1.500000 ZOL"},
      {R"({"result":true,"amount":2500,"asset_name":)" + kRestRoutesToken + "}", "0.002500 XMQ"},
      {R"({"amount":2500,"asset_name":"other","id":)" + kRestRoutesToken + "}", "0.002500 XMQ"},
      {R"({"amount":2500,"asset_name":"3131"})", "0.002500"},
      // "asset_name" before the amount's comma does not count.
      {R"({"asset_name":"x","amount":2500,"y":1})", "0.002500 ZOL"},
      // No amount, or no comma after it: no text.
      {R"({"result":true})", ""},
      {R"({"result":true,"amount":1500000})", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(create_tip_message(c.reply), c.text) << c.reply;
}

// The same body in other JSON spellings gives the same text: blanks and line
// breaks around the colon and the comma, escaped key letters.
TEST(RestRoutesFunctionsTest, TipMessageReadsAnyJsonSpellingOfTheSameBody) {
  const std::string token = kRestRoutesToken;
  struct Case {
    std::string reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"amount": 5,"x":0})", "0.000005 ZOL"},
      {R"({"result": true, "amount": 1500000, "x": 0})", "1.500000 ZOL"},
      {"{\n  \"result\" : true ,\n  \"amount\" :\t1500000 ,\n  \"x\" : 0\n}\n", "1.500000 ZOL"},
      {R"({"\u0061mount":2500,"x":0})", "0.002500 ZOL"},
      {R"({ "amount" : 2500 , "asset_name" : )" + token + " }", "0.002500 XMQ"},
      {R"({"amount": 2500, "asset_name": "3131"})", "0.002500"},
      {R"({"result": true, "amount": 1500000})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(create_tip_message(c.reply), c.text) << c.reply;
}

TEST(RestRoutesFunctionsTest, TipAmountMustBeDigits) {
  for (const std::string reply :
       {R"({"amount": -5,"x":0})", R"({"amount":"5","x":0})", R"({"amount":-5,"x":0})",
        R"({"amount":1e9,"x":0})", R"({"amount":5.5,"x":0})", R"({"amount": "5" ,"x":0})"}) {
    EXPECT_THROW(create_tip_message(reply), std::invalid_argument) << reply;
  }
}

TEST(RestRoutesFunctionsTest, TipResultSucceeded) {
  struct Case {
    std::string reply;
    bool succeeded;
  };
  const std::vector<Case> cases = {
      {R"({"result":true})", true},
      {R"({"result":1})", true},
      {R"({"result":"true"})", true},
      {R"({"result":" true "})", true},
      {R"({"result":"1"})", true},
      {R"({"amount":5,"result":true})", true},
      {R"({"result":false})", false},
      {R"({"result":0})", false},
      {R"({"result":2})", false},
      {R"({"result":"yes"})", false},
      {R"({"result":"true!"})", false},
      {R"({"result":{}})", false},
      {R"({"other":true})", false},
      {R"([true])", false},
      {"true", false},
      {"not json", false},
      {R"({"result":true)", false},
      {"", false},
      {std::string(20000, '[') + std::string(20000, ']'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tip_result_succeeded(c.reply), c.succeeded) << c.reply.substr(0, 40);
}

TEST(RestRoutesFunctionsTest, UrlDecodeThroughCurl) {
  EXPECT_EQ(tip_url_decode("%7B%22a%22%3A1%7D"), "{\"a\":1}");
  EXPECT_EQ(tip_url_decode("a+b%20c"), "a+b c");
  EXPECT_EQ(tip_url_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(tip_url_decode("ab%00cd"), "ab");
  EXPECT_EQ(tip_url_decode(""), "");
}

TEST(RestRoutesFunctionsTest, StoiTexts) {
  struct Case {
    std::string text;
    int32_t value;
  };
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"2500", 2500},
                                         {"2500kbit", 2500},
                                         {" \t\n+7", 7},
                                         {"-12x", -12},
                                         {"2147483647", 2147483647},
                                         {"-2147483648", INT32_MIN},
                                         {"0x10", 0},
                                         {"00000000000000000042", 42}}) {
    EXPECT_EQ(route_stoi(c.text), c.value) << c.text;
  }
  for (const std::string text : {"", "abc", "+", "-", " ", "+-1", "x1", "\xef\xbc\x91"}) {
    try {
      route_stoi(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
  }
  for (const std::string text : {"2147483648", "-2147483649", "99999999999999999999999999"}) {
    try {
      route_stoi(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
  }
}

TEST(RestRoutesFunctionsTest, StrictBodies) {
  struct Case {
    std::string body;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"a":"1","b":{"c":[1,2]}})", ""},
      {R"({"a":[1,1,1]})", ""},
      {R"({"a":"x","A":"y"})", ""},
      {R"({"a":1,"a":2})", "JSON body repeats a key"},
      {R"({"a":{"k":1,"k":2}})", "JSON body repeats a key"},
      {R"({"a":1,"\u0061":2})", "JSON body repeats a key"},
      {R"({"":1,"":2})", "JSON body repeats a key"},
      {R"({"x":[{"":1,"":2}]})", "JSON body repeats a key"},
      {std::string("{\"a\":\"x\0y\"}", 11), "JSON body holds a zero byte"},
      {std::string("{\"a\":1}\0", 8), "JSON body holds a zero byte"},
      {R"({"a":"x\u0000y"})", "JSON body holds a zero byte"},
      {R"({"\u0000":1})", "JSON body holds a zero byte"},
      {"[1]", "JSON body must be an object"},
      {"5", "JSON body must be an object"},
      {"\"x\"", "JSON body must be an object"},
      {std::string(10000, '[') + std::string(10000, ']'), "JSON body nests too deeply"},
      // Texts of at most 65536 bytes once unescaped, member names included.
      {"{\"a\":\"" + std::string(65536, 'x') + "\"}", ""},
      {"{\"a\":\"" + std::string(65537, 'x') + "\"}", "JSON body holds a text over 65536 bytes"},
      {"{\"a\":[\"" + std::string(65537, 'x') + "\"]}", "JSON body holds a text over 65536 bytes"},
      {"{\"" + std::string(65537, 'k') + "\":1}", "JSON body holds a text over 65536 bytes"},
      {"{\"a\":\"" + std::string(2 * 40000, '\\') + "\"}", ""},  // 40,000 backslashes
  };
  for (const auto& c : cases) {
    try {
      read_route_body(c.body);
      EXPECT_EQ(c.message, "") << c.body.substr(0, 40);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.body.substr(0, 40);
    }
  }
  // Text that is not JSON fails with the reader's own message.
  for (const std::string body : {"", "nope", "{\"a\":}", "{\"a\":1,}"}) {
    EXPECT_THROW(read_route_body(body), std::runtime_error) << body;
  }
}

TEST(RestRoutesFunctionsTest, ListingTextIsTheTreeWritersText) {
  using row = std::unordered_map<std::string, std::string>;
  std::string every_byte;
  for (int b = 1; b < 256; ++b) every_byte += char(b);
  const std::vector<std::vector<row>> tables = {
      {{{"id", "1"}, {"name", "x"}}},
      {{{"id", "1"}, {"about", every_byte}, {"name", ""}},
       {{"id", "2"}, {every_byte, std::string(1, '\0') + "/\"\\"}},
       {{"zeta", "z"}, {"alpha", "a"}, {"Mid", "m"}}},
      // A row without columns is written as the tree writer writes a node
      // without children: an empty text.
      {{{"id", "1"}}, row{}, {{"id", "3"}}},
  };
  for (const auto& rows : tables) {
    boost::property_tree::ptree data;
    for (const auto& r : rows) data.push_back({"", route_row_tree(r)});
    boost::property_tree::ptree answer;
    answer.push_back({"data", data});
    EXPECT_EQ(route_rows_json(rows), write_json_text(answer));
  }
}
