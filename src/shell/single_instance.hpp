#pragma once
// One running instance per instance name and user. The first process takes an
// exclusive flock on "<runtime dir>/varno-<hex of the name>.lock" and, once it
// serves (its ".port" written), listens on a Unix socket beside it
// ("...sock"); a later start finds the lock taken, sends the running instance
// one frame on the socket (on which it opens its user interface, or takes a
// watch link the start then hands over through its API) and ends. While the
// running instance is still starting, or has stopped listening and is
// ending, there is no socket to talk to, and the later start tries again.
// The kernel drops the lock of a process that dies, so a killed instance
// leaves nothing that blocks the next start: the stale socket file is
// replaced by the next first instance.
//
// Frame: u32 0xa71ca771, u32 length (at most 4096), then that many bytes of
// text; both numbers little-endian.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>

constexpr uint32_t instance_copydata_id = 0xa71ca771;
constexpr uint32_t max_instance_message = 4096;

struct instance_paths {
  std::string lock;
  std::string socket;
};

// The lock and socket paths for an instance name: in `runtime_dir` (from
// XDG_RUNTIME_DIR) when it is set and not empty, else in `data_dir`. The name
// enters the file names only hex-encoded, so no name can leave the folder.
instance_paths make_instance_paths(const std::string& instance_name, const char* runtime_dir,
                                   const boost::filesystem::path& data_dir);

// The frame of one text; empty when the text is longer than the limit.
std::string encode_instance_frame(const std::string& text);

enum class instance_frame_status { complete, need_more, invalid };
// Reads one frame from the start of `bytes`: `complete` sets `text`;
// `invalid` for a wrong identifier or a length over the limit.
instance_frame_status decode_instance_frame(const std::string& bytes, std::string& text);

class single_instance {
 public:
  explicit single_instance(instance_paths paths);
  // Stops listening, removes the socket file and releases the lock.
  ~single_instance();
  single_instance(const single_instance&) = delete;
  single_instance& operator=(const single_instance&) = delete;

  // True when this process is now the running instance (it holds the lock).
  // Otherwise sends `text` to the running instance and returns false. A
  // running instance that does not listen yet (still starting) or any more
  // (ending) gets up to 300 tries, 100 ms apart, before the answer is false.
  bool ensure(const std::string& text);

  // Binds the socket and starts a thread that hands each received text to
  // `on_message` (on that thread; the callee marshals it where it must go).
  // Only after `ensure` returned true, once the instance serves: a later
  // start that reaches it then finds its ".port" written.
  void listen(std::function<void(const std::string&)> on_message);
  // Stops the thread and closes the socket: a later start then waits until
  // this process has let go of the name.
  void stop_listening();

 private:
  bool try_become_first();
  bool bind_socket();
  bool try_send(const std::string& text);
  void serve();

  instance_paths paths_;
  bool first_ = false;  // holds the lock
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::function<void(const std::string&)> on_message_;
  std::thread listener_;
};
