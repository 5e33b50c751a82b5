#pragma once
// A viewer's reorder buffer for the chunks of one stream session: keeps chunk
// data by sequence number, hands out complete messages in stream order, and in
// desperate mode finds where playback may begin after a break, skipping what
// lies before it.
//
// Chunk data (as the packetizer writes it): a 2-byte big-endian rate word
// (bit 15: last chunk of a flush), then a slice of the message stream, where
// each message is a 3-byte big-endian length and that many bytes. A chunk
// after a flush's last chunk, and the session's first chunk (sequence 30),
// begin with a length field.
//
// No lock and no I/O: the owner (the Peer) serialises every call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace p2p {

class Resequencer {
 public:
  // Sequence number of a stream session's first chunk.
  static constexpr uint32_t kFirstSequence = 30;
  // Without a playback start, more entries than this are purged.
  static constexpr size_t kPurgeThreshold = 25000;
  static constexpr int kClubs = 6;
  static constexpr uint8_t kAllClubs = 0x3F;

  // A skip lies before every message of its result: the search that skips
  // runs only while no message completed in order in the same step.
  struct Result {
    std::vector<std::string> messages;  // complete messages, in stream order
    uint8_t skipped = 0;                // bit c: club c lost chunks that were dropped
  };

  struct Holdings {
    std::vector<uint32_t> held;  // sequence numbers of the club, ascending
    uint32_t next = 0;           // the club's next number to be wanted
  };

  // Stores a copy of the chunk data under `sequence`. False, changing
  // nothing, when that number was already delivered or skipped, or is held.
  bool add(uint32_t sequence, const uint8_t* data, size_t size);
  // True when add(sequence, ...) would change nothing: the number was
  // already delivered or skipped, or is held.
  bool has(uint32_t sequence) const;

  // One delivery step: in-order delivery while playing, then, in desperate
  // mode, the search for a playback start (or a purge when too much is held).
  Result process();

  // Enters desperate mode (no-op when already in it).
  void setDesperate();

  Holdings holdings(int club) const;

  bool desperate() const { return desperate_; }
  // True when the last process() left desperate mode through a found start.
  bool desperateEnded() const { return desperateEnded_; }
  bool playing() const { return playing_; }
  uint32_t lastDelivered() const { return lastDelivered_; }
  size_t size() const { return entries_.size(); }
  uint64_t estimatedMemoryUsage() const;

  static int clubOf(uint32_t sequence) { return static_cast<int>(sequence % kClubs); }

 private:
  struct Entry {
    uint32_t sequence;
    std::string data;
  };
  static bool isFlushEnd(const Entry& entry);
  void deliverInOrder(Result& result);
  // Index of the playback start, or entries_.size() when there is none.
  size_t findStart() const;
  void logClubCounts() const;

  std::vector<Entry> entries_;  // ascending sequence numbers, no duplicates
  // Buffers of delivered entries, reused for later chunks (a chunk is
  // usually held only until the next delivery step).
  std::vector<std::string> spare_;
  std::string pending_;     // bytes of the message (or length field) being read
  uint64_t remaining_ = 0;  // bytes still missing of the current message
  bool desperate_ = true;
  bool playing_ = true;
  bool desperateEnded_ = false;
  uint32_t lastDelivered_ = 0;
};

}  // namespace p2p
