#pragma once
// Texts that arrive from the network (a viewer's chat line on the chat port,
// a chat line inside the stream) are made valid UTF-8 before anything stores,
// shows or relays them: the page's JSON, the REST answers and the other
// viewers' pages all expect UTF-8, and a peer may send any bytes.
#include <cstddef>
#include <string>

#include "live/messages.pb.h"

// Replaces every ill-formed part of `text` with U+FFFD (EF BF BD), one
// replacement per maximal ill-formed subpart as Unicode recommends: a lead
// byte with some of its continuation bytes becomes one U+FFFD, a stray byte
// one U+FFFD each. Overlong forms, surrogates (U+D800..U+DFFF) and values
// above U+10FFFF are ill-formed. Valid text is left as it is. Returns true
// when something was replaced.
bool make_valid_utf8(std::string& text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8_text(const std::string& text);

// make_valid_utf8 on the message's texts (username, message, app_id), on
// those that are present only. Returns true when one of them changed.
bool make_chat_message_valid_utf8(live::proto::ChatMessage& message);

// Removes the characters that steer the direction of the text around them
// (Unicode's Bidi_Control: U+061C, U+200E, U+200F, U+202A to U+202E and
// U+2066 to U+2069) from valid UTF-8 `text`. A name that holds them can read
// as another (the streamer's name backwards after an override reads as the
// streamer's) and can reorder the text beside it, while the comparison of
// names does not see them. Returns true when something was removed.
bool remove_bidi_controls(std::string& text);
