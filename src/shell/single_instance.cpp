#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "basis/Text.h"
#include "basis/log/Log.h"

namespace {

using basis::log::kDebug;
using basis::log::kError;
using basis::log::kInfo;

constexpr int kInstanceAttempts = 300;
constexpr auto kInstanceRetryPause = std::chrono::milliseconds(100);
// How long the listener waits for the rest of a frame from one client.
constexpr int kInstanceReadTimeoutMs = 2000;

void instance_put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t instance_get_u32(const std::string& in, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return value;
}

bool instance_fill_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool instance_write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 64-bit FNV-1a, for names too long to stand hex-encoded in a socket path.
uint64_t instance_name_hash(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

instance_paths make_instance_paths(const std::string& instance_name, const char* runtime_dir,
                                   const boost::filesystem::path& data_dir) {
  const std::string folder =
      runtime_dir != nullptr && *runtime_dir != '\0' ? std::string(runtime_dir) : data_dir.string();
  std::string tag = basis::HexEncode(instance_name);
  // A Unix socket path holds at most 107 bytes.
  if (folder.size() + tag.size() + 12 > 107) {
    const uint64_t hash = instance_name_hash(instance_name);
    tag = "h" + basis::HexEncode(&hash, sizeof hash);
  }
  const std::string base = folder + "/varno-" + tag;
  return {base + ".lock", base + ".sock"};
}

std::string encode_instance_frame(const std::string& text) {
  if (text.size() > max_instance_message) return {};
  std::string frame;
  instance_put_u32(frame, instance_copydata_id);
  instance_put_u32(frame, static_cast<uint32_t>(text.size()));
  return frame + text;
}

instance_frame_status decode_instance_frame(const std::string& bytes, std::string& text) {
  if (bytes.size() >= 4 && instance_get_u32(bytes, 0) != instance_copydata_id)
    return instance_frame_status::invalid;
  if (bytes.size() < 8) return instance_frame_status::need_more;
  const uint32_t length = instance_get_u32(bytes, 4);
  if (length > max_instance_message) return instance_frame_status::invalid;
  if (bytes.size() < 8 + static_cast<size_t>(length)) return instance_frame_status::need_more;
  text = bytes.substr(8, length);
  return instance_frame_status::complete;
}

single_instance::single_instance(instance_paths paths) : paths_(std::move(paths)) {}

single_instance::~single_instance() {
  stop_listening();
  // The lock file stays: removing it while another start waits on it would
  // let two processes hold locks on two different files.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool single_instance::ensure(const std::string& text) {
  for (int attempt = 0; attempt < kInstanceAttempts; ++attempt) {
    if (try_become_first()) return true;
    if (try_send(text)) return false;
    std::this_thread::sleep_for(kInstanceRetryPause);
  }
  BASIS_LOG(kError, "the running instance did not take the start-up message");
  return false;
}

bool single_instance::try_become_first() {
  if (lock_fd_ < 0) {
    lock_fd_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
      BASIS_LOG(kError, "cannot open the instance lock {}: {}", paths_.lock, std::strerror(errno));
      return false;
    }
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return false;
  first_ = true;
  return true;
}

bool single_instance::bind_socket() {
  sockaddr_un address;
  if (!instance_fill_address(paths_.socket, address)) {
    BASIS_LOG(kError, "instance socket path too long: {}", paths_.socket);
    return false;  // the lock alone still keeps later starts out
  }
  // A socket file left by an instance that was killed.
  ::unlink(paths_.socket.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    BASIS_LOG(kError, "cannot listen on the instance socket {}: {}", paths_.socket,
              std::strerror(errno));
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  return true;
}

bool single_instance::try_send(const std::string& text) {
  sockaddr_un address;
  if (!instance_fill_address(paths_.socket, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    instance_write_all(fd, encode_instance_frame(text));
  ::close(fd);
  if (sent) BASIS_LOG(kInfo, "another instance runs; it was asked to show its user interface");
  return sent;
}

void single_instance::listen(std::function<void(const std::string&)> on_message) {
  if (!first_ || listen_fd_ >= 0 || !bind_socket()) return;
  on_message_ = std::move(on_message);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listener_ = std::thread([this] { serve(); });
}

void single_instance::stop_listening() {
  if (listener_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    listener_.join();
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(paths_.socket.c_str());
  }
}

void single_instance::serve() {
  for (;;) {
    pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      BASIS_LOG(kError, "instance socket poll failed: {}", std::strerror(errno));
      return;
    }
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;

    // One frame per connection, read within a deadline so a silent client
    // cannot hold the listener.
    std::string bytes, text;
    auto status = instance_frame_status::need_more;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kInstanceReadTimeoutMs);
    while (status == instance_frame_status::need_more) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wait[2] = {{client, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(wait, 2, static_cast<int>(left.count())) <= 0) continue;
      if (wait[1].revents != 0) {
        ::close(client);
        return;
      }
      char buffer[1024];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
      status = decode_instance_frame(bytes, text);
    }
    ::close(client);
    if (status != instance_frame_status::complete) {
      BASIS_LOG(kDebug, "instance socket: dropped an incomplete or invalid message");
      continue;
    }
    try {
      on_message_(text);
    } catch (const std::exception& e) {
      BASIS_LOG(kError, "exception handling an instance message: {}", e.what());
    }
  }
}
