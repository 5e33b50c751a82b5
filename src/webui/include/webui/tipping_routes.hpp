#pragma once
// Tipping by wallet address:
//   POST "enable-tipping"        the streamer's page publishes its wallet
//                                address; the live broadcast of the channel
//                                named by "stream_key" announces it (every
//                                live broadcast when none is named);
//   GET "get-wallet"             a viewer's page reads the address the
//                                streamer announced (?sender=viewer);
//   GET "tip-transactions/:id"   the page hands over the wallet service's
//                                reply (query "body", URL-encoded); a reply
//                                reporting success becomes a tip message
//                                (chat kind 1) to the streamer;
//   GET "tip-transactions"       answers the last reply handed over.
// No route here sends an analytics event.
//
// Threads: the web server's thread only.
#include <string>
#include <string_view>

#include "webui/message_routes.hpp"
#include "webui/page_state.hpp"
#include "webui/route_groups.hpp"

// The decimal asset number of the maker's token; the wallet service writes
// it as the character codes of its digits in hexadecimal, quoted.
inline constexpr const char* maker_token_asset_number = "4703421";

// True when `reply` is JSON whose member "result" reads as true: the literal
// true, the number 1, or the text "true" (blanks around it allowed).
bool tip_result_succeeded(const std::string& reply);

// The tip's text. A reply that is JSON is first written back in one compact
// spelling (members in their order, no blanks, escapes resolved), so any
// JSON spelling of the same body gives the same text; a reply that is not
// JSON is read as it stands. That text is read as plain text: the digits
// after "amount": up to the next comma, shown divided by one million with six
// decimals, followed by " ZOL" (no "asset_name" after the amount), " XMQ"
// ("asset_name" and the maker token's identifier), or nothing ("asset_name"
// with another asset). The empty text when the reply holds no amount. The
// raw amount must be decimal digits (none gives 0.000000); anything else
// throws std::invalid_argument.
std::string create_tip_message(const std::string& reply);

// "%" and two hexadecimal digits become that byte ("+" stays "+"), through
// libcurl; the result ends at its first zero byte.
std::string tip_url_decode(std::string_view text);

class tipping_routes final : public webui_route_group {
 public:
  // The last reply handed over and the last chat sender are `page`'s.
  // Neither `ends` nor `page` is owned; both must outlive the routes.
  tipping_routes(chat_ends& ends, page_state& page) : ends_(ends), page_(page) {}

  void register_routes(api_router& router) override;

  void api_read_tip_transaction(webui& server, const webui_session_ptr& session);
  void api_read_tip_transactions(webui& server, const webui_session_ptr& session);
  void api_enable_tipping(webui& server, const webui_session_ptr& session);
  void api_get_wallet(webui& server, const webui_session_ptr& session);

 private:
  chat_ends& ends_;
  page_state& page_;
};
