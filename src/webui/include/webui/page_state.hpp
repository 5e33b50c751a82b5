#pragma once
// What the page's requests leave for later requests of other routes: the
// view the page shows (GET "stream/:stream_key" sets it: the streamer's own
// preview or a viewer's player), the bitrate the page measured for the
// stream it plays (PUT "analytics"; the viewer-session reset report carries
// it), the last chat sender (POST "messages"; a tip message names it) and the
// last wallet reply handed over (GET "tip-transactions/:id"). One per web
// server: whoever puts the server together owns it and gives it to the route
// groups that read or write it. The web server's thread only.
#include <cstdint>
#include <string>

struct page_state {
  bool streamer_view = false;
  int32_t streamer_bitrate = 0;
  std::string kept_chat_app_id;
  std::string kept_chat_user_name;
  std::string kept_tip_reply;
};
