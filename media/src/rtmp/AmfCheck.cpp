#include "media/rtmp/AmfCheck.h"

#include <vector>

#include "BigEndian.h"

namespace media::rtmp {
namespace {

enum class Container { kSequence, kObject, kStrictArray };

struct Frame {
  Container kind;
  uint64_t elementsLeft;  // strict arrays only
};

}  // namespace

bool isDecodableAmf0(const uint8_t* data, size_t size, int maxDepth) {
  std::vector<Frame> stack{{Container::kSequence, 0}};
  size_t pos = 0;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    size_t left = size - pos;
    bool named = false;
    if (frame.kind == Container::kStrictArray) {
      if (frame.elementsLeft == 0) {
        stack.pop_back();
        continue;
      }
      --frame.elementsLeft;
      if (left == 0) return false;
    } else {
      if (left == 0) {
        stack.pop_back();
        continue;
      }
      if (left >= 3 && data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 9) {
        pos += 3;
        stack.pop_back();
        if (stack.empty()) return true;  // the decoder stops at a top-level end mark
        continue;
      }
      named = frame.kind == Container::kObject;
    }

    if (named) {
      if (left < 4) return false;
      const size_t nameSize = ReadBigEndian16(data + pos);
      if (nameSize > left - 2) return false;
      pos += 2 + nameSize;
      left -= 2 + nameSize;
    }
    if (left == 0) return false;
    const uint8_t marker = data[pos++];
    --left;
    size_t need = 0;
    bool push = false;
    Frame child{Container::kObject, 0};
    switch (marker) {
      case 0x00:
        need = 8;
        break;
      case 0x01:
        need = 1;
        break;
      case 0x02:
        if (left < 2) return false;
        need = 2 + size_t(ReadBigEndian16(data + pos));
        break;
      case 0x03:
        push = true;
        break;
      case 0x05:
      case 0x06:
      case 0x0D:
        break;
      case 0x08:
        if (left < 4) return false;
        pos += 4;
        push = true;
        break;
      case 0x0A:
        if (left < 4) return false;
        child = Frame{Container::kStrictArray, ReadBigEndian32(data + pos)};
        pos += 4;
        push = true;
        break;
      case 0x0B:
        need = 10;
        break;
      case 0x0C:
      case 0x0F:
        if (left < 4) return false;
        need = 4 + size_t(ReadBigEndian32(data + pos));
        break;
      default:
        return false;
    }
    if (need > left) return false;
    pos += need;
    if (push) {
      if (int(stack.size()) > maxDepth) return false;
      stack.push_back(child);
    }
  }
  return true;
}

}  // namespace media::rtmp
