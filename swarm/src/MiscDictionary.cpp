#include "p2p/MiscDictionary.h"

#include "WireBytes.h"

namespace p2p {
namespace {

constexpr uint8_t kLongForm = 0x80;
constexpr uint8_t kSigned8 = 'h';
constexpr uint8_t kSigned32 = 'l';
constexpr uint8_t kUnsigned = 'u';
constexpr uint8_t kString = 's';
constexpr uint8_t kTerminator = 0xFF;
constexpr size_t kMaxStringLength = 65535;

void Append(std::string& out, const uint8_t* bytes, size_t size) {
  out.append(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace

void EncodeMiscValue(const MiscValue& value, std::string& out) {
  uint8_t buffer[9];
  if (const auto* s = std::get_if<int64_t>(&value)) {
    const int64_t v = *s;
    if (v >= -128 && v <= 127) {
      buffer[0] = kSigned8;
      buffer[1] = static_cast<uint8_t>(v);
      Append(out, buffer, 2);
    } else if (v >= -32768 && v <= 32767) {
      buffer[0] = kSigned8 | kLongForm;
      wire::WriteU16(buffer + 1, static_cast<uint16_t>(v));
      Append(out, buffer, 3);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      buffer[0] = kSigned32;
      wire::WriteU32(buffer + 1, static_cast<uint32_t>(v));
      Append(out, buffer, 5);
    } else {
      buffer[0] = kSigned32 | kLongForm;
      wire::WriteU64(buffer + 1, static_cast<uint64_t>(v));
      Append(out, buffer, 9);
    }
  } else if (const auto* u = std::get_if<uint64_t>(&value)) {
    if (*u <= UINT32_MAX) {
      buffer[0] = kUnsigned;
      wire::WriteU32(buffer + 1, static_cast<uint32_t>(*u));
      Append(out, buffer, 5);
    } else {
      buffer[0] = kUnsigned | kLongForm;
      wire::WriteU64(buffer + 1, *u);
      Append(out, buffer, 9);
    }
  } else {
    const std::string& text = std::get<std::string>(value);
    const size_t length = text.size() > kMaxStringLength ? kMaxStringLength : text.size();
    if (length <= 255) {
      buffer[0] = kString;
      buffer[1] = static_cast<uint8_t>(length);
      Append(out, buffer, 2);
    } else {
      buffer[0] = kString | kLongForm;
      wire::WriteU16(buffer + 1, static_cast<uint16_t>(length));
      Append(out, buffer, 3);
    }
    out.append(text, 0, length);
  }
}

std::string EncodeMiscDictionary(const MiscDictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    EncodeMiscValue(key, out);
    EncodeMiscValue(value, out);
  }
  out.push_back(static_cast<char>(kTerminator));
  return out;
}

size_t DecodeMiscValue(const uint8_t* data, size_t length, MiscValue& value) {
  if (length == 0) return 0;
  const uint8_t kind = data[0] & 0x7F;
  const bool isLong = (data[0] & kLongForm) != 0;
  const size_t available = length - 1;
  const uint8_t* p = data + 1;
  switch (kind) {
    case kString: {
      const size_t lengthBytes = isLong ? 2 : 1;
      if (available < lengthBytes) return 0;
      const size_t size = isLong ? wire::ReadU16(p) : p[0];
      if (available - lengthBytes < size) return 0;
      value = std::string(reinterpret_cast<const char*>(p + lengthBytes), size);
      return 1 + lengthBytes + size;
    }
    case kUnsigned:
      if (isLong) {
        if (available < 8) return 0;
        value = wire::ReadU64(p);
        return 9;
      }
      if (available < 4) return 0;
      value = uint64_t{wire::ReadU32(p)};
      return 5;
    case kSigned8:
      if (isLong) {
        if (available < 2) return 0;
        value = int64_t{static_cast<int16_t>(wire::ReadU16(p))};
        return 3;
      }
      if (available < 1) return 0;
      value = int64_t{static_cast<int8_t>(p[0])};
      return 2;
    case kSigned32:
      if (isLong) {
        if (available < 8) return 0;
        value = static_cast<int64_t>(wire::ReadU64(p));
        return 9;
      }
      if (available < 4) return 0;
      value = int64_t{static_cast<int32_t>(wire::ReadU32(p))};
      return 5;
    default:
      // An unknown kind is its type byte alone.
      return 1;
  }
}

size_t DecodeMiscDictionary(const uint8_t* data, size_t length, MiscDictionary& dictionary) {
  size_t offset = 0;
  while (true) {
    if (offset >= length) return 0;
    if (data[offset] == kTerminator) return offset + 1;
    MiscValue key;
    const size_t keySize = DecodeMiscValue(data + offset, length - offset, key);
    if (keySize == 0) return 0;
    offset += keySize;
    MiscValue value;
    const size_t valueSize = DecodeMiscValue(data + offset, length - offset, value);
    if (valueSize == 0) return 0;
    offset += valueSize;
    dictionary.insert_or_assign(std::move(key), std::move(value));
  }
}

}  // namespace p2p
