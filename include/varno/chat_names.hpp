#pragma once
// Chat names as a reader sees them. Two names that look the same on a page
// are one name to the chat server: a viewer may not write under the
// streamer's name, or under a name another connection holds, by changing
// what a reader cannot see.
//
// The keys of a name are made in these steps (Unicode's own data, through
// ICU):
//   1. compatibility normalisation (NFKC): fullwidth letters, ligatures,
//      no-break and other special spaces become their plain forms;
//   2. default-ignorable code points, format characters (soft hyphen,
//      zero-width space and joiners, direction marks) and other control
//      characters are removed;
//   3. every run of blanks (White_Space, space separators, the braille
//      blank) becomes one space, and blanks at either end go;
//   4. the confusable skeleton of Unicode's security mechanisms (UTS #39,
//      ICU's spoof checker), so that letters of other scripts that look
//      alike (Cyrillic "а" and Latin "a", "М" and "M"), "rn" and "m", "I"
//      and "l" meet in one form, with case folding: one key takes the
//      skeleton first and then folds case (and takes both once more), the
//      other folds case first. Two names read alike when either key
//      matches: folding first keeps "ian" and "IAN" together, which the
//      skeleton alone parts (a capital I reads as l); the skeleton first
//      keeps Cyrillic "М" with Latin "M", which folding first parts
//      (Cyrillic "м" does not read as "m").
// The keys are for comparing only. The name shown is the name as sent with
// steps 2 and 3 only (chat_name_shown): what shows nothing is gone from it,
// so a mark written after the name stands right after what readers see.
//
// Names come from the network, so the work is bounded: steps 1 to 3 are
// linear in the name (at most one frame, kMaxChatMessageBytes), and step 4,
// the costly one, takes at most kMaxSkeletonCodePoints of what is left; the
// rest is only case folded. Invalid UTF-8 is read as U+FFFD.
#include <cstddef>
#include <string>
#include <vector>

// Code points of a cleaned name that go through the skeleton: far longer
// than any name a page shows whole.
constexpr size_t kMaxSkeletonCodePoints = 256;

// The keys of `name` (UTF-8), each marked with its kind so that the keys of
// many names can share one set: none when nothing visible is left of the
// name, else two.
std::vector<std::string> chat_name_keys(const std::string& name);

// Whether two names read alike (a key in common). Names with nothing
// visible read like nothing.
bool chat_names_alike(const std::string& a, const std::string& b);

// `name` (valid UTF-8) with steps 2 and 3: without the characters that
// show nothing, every run of blanks one space, no blank at either end.
// Only the invisible parts of emoji sequences that a page draws as one
// picture stay where they join it (a zero-width joiner between two
// pictographs, one variation selector after an emoji, the tags of a flag);
// none of them can be repeated to pad a name. Nothing else changes (no
// normalisation).
std::string chat_name_shown(const std::string& name);

// When the key `key` (of chat_name_keys) reads as a name that ends in a
// mark, "... (<hex digits>)", the digits as they read (0-9, a-f: a letter
// O reads as a zero, l and I as a one, look-alikes of other scripts as
// theirs); else "".
std::string chat_name_key_mark(const std::string& key);

// The first eight characters (UTF-16 code units) of an app id: what a page
// shows in place of a name that holds nothing visible.
std::string chat_app_id_shown(const std::string& app_id);

// The keys of the name a page shows for a line: those of its user name, or,
// when nothing visible is left of it, those of its app id as shown.
std::vector<std::string> chat_shown_name_keys(const std::string& username,
                                              const std::string& app_id);

// A key as the chat server keeps it: the key's kind followed by the first
// kChatNameDigestBytes bytes of the SHA-256 of the key, so that what it
// holds per name has a fixed size however long the name (a key may be many
// times longer than the name it comes from). Two keys have the same digest
// only when they are the same key, as far as anyone can find.
constexpr size_t kChatNameDigestBytes = 16;
std::string chat_name_key_digest(const std::string& key);
// chat_name_key_digest of each key.
std::vector<std::string> chat_name_key_digests(std::vector<std::string> keys);
